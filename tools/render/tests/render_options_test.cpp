#include <gtest/gtest.h>

#include <vector>

#include "render_options.h"

namespace {
TRenderCommand Parse(const std::vector<const char*>& args) {
    std::vector<const char*> argv{"flumbarra-render"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ParseRenderCommand(static_cast<int>(argv.size()), argv.data());
}
}  // namespace

TEST(RenderOptions, AcceptedCommandLines) {
    auto c = Parse({"--seed", "$2A", "--seconds", "1.5", "-o", "x.FLAC"});
    ASSERT_TRUE(c.Run) << c.Message;
    EXPECT_EQ(c.Options.Seed, 42);
    EXPECT_EQ(*c.Options.Frames, 66150);
    EXPECT_EQ(c.Options.Format, TAudioFormat::Flac);
    EXPECT_EQ(c.Options.Settings.Harmonics[0], 5);
    EXPECT_EQ(c.Options.Settings.Chorus, 3);

    c = Parse({"--seed=-1", "--loops", "2", "--harmonics", "11,1,7", "--chorus", "4", "-o", "-"});
    ASSERT_TRUE(c.Run) << c.Message;
    EXPECT_EQ(c.Options.Seed, -1);
    EXPECT_EQ(*c.Options.Frames, 2 * 30097408LL);
    EXPECT_EQ(c.Options.Format, TAudioFormat::Raw);
    EXPECT_EQ(c.Options.Settings.Harmonics[1], 1);
    EXPECT_EQ(c.Options.Settings.Chorus, 4);

    c = Parse({"--seed", "-7", "--frames", "10", "--format", "raw", "--restart", "0:1,1,1,1", "--restart", "9:11,11,11,4"});
    ASSERT_TRUE(c.Run) << c.Message;
    EXPECT_EQ(c.Options.Seed, -7);
    EXPECT_EQ(c.Options.Output, "-");
    ASSERT_EQ(c.Options.Restarts.size(), 2u);
    EXPECT_EQ(c.Options.Restarts[1].Tick, 9);
    EXPECT_EQ(c.Options.Restarts[1].Settings.Chorus, 4);

    c = Parse({"--seed", "1", "--play"});
    ASSERT_TRUE(c.Run) << c.Message;
    EXPECT_FALSE(c.Options.Frames.has_value());

    const std::pair<const char*, TAudioFormat> lossy[] = {
        {"a.ogg", TAudioFormat::Ogg}, {"a.OPUS", TAudioFormat::Opus}, {"a.mp3", TAudioFormat::Mp3}};
    for (const auto& [file, format] : lossy) {
        c = Parse({"--seed", "1", "--frames", "10", "--quality", "9", "-o", file});
        ASSERT_TRUE(c.Run) << c.Message;
        EXPECT_EQ(c.Options.Format, format) << file;
        EXPECT_EQ(c.Options.FileOptions.Quality, 9);
    }
    c = Parse({"--seed", "1", "--play", "--record-session", "s.json"});
    ASSERT_TRUE(c.Run) << c.Message;
    EXPECT_EQ(c.Options.RecordSession, "s.json");
}

TEST(RenderOptions, RejectedCommandLinesSayWhyInOneLine) {
    const std::vector<std::vector<const char*>> cases = {
        {"--frames", "10", "-o", "a.wav"},                                   // no seed
        {"--seed", "1", "--frames", "10", "-o", "a.ogg", "--quality", "11"},
        {"--seed", "1", "--frames", "10", "-o", "a.wav", "--record-session", "s.json"},   // not --play
        {"--session", "s.json", "--chorus", "2", "--frames", "10", "-o", "a.wav"},
        {"--seed", "abc", "--frames", "10", "-o", "a.wav"},
        {"--seed", "4 2", "--frames", "10", "-o", "a.wav"},
        {"--seed", "1", "--frames", "10", "-o", "a.wav", "--harmonics", "12,1,1"},
        {"--seed", "1", "--frames", "10", "-o", "a.wav", "--harmonics", "1,1"},
        {"--seed", "1", "--frames", "10", "-o", "a.wav", "--chorus", "0"},
        {"--seed", "1", "--frames", "10", "-o", "a.wav", "--chorus", "5"},
        {"--seed", "1", "--frames", "10", "-o", "a.wav", "--restart", "5:1,2"},
        {"--seed", "1", "--frames", "10", "-o", "a.wav", "--restart", "x:1,2,3,4"},
        {"--seed", "1", "--frames", "10", "-o", "a.wav", "--restart", "-1:1,2,3,4"},
        {"--seed", "1", "--frames", "10", "-o", "a.wav", "--restart", "4:1,2,3,4", "--restart", "4:1,2,3,4"},
        {"--seed", "1", "-o", "a.wav"},                                       // no length
        {"--seed", "1", "--frames", "-3", "-o", "a.wav"},
        {"--seed", "1", "--seconds", "nan", "-o", "a.wav"},
        {"--seed", "1", "--seconds", "-1", "-o", "a.wav"},
        {"--seed", "1", "--frames", "10", "--seconds", "1", "-o", "a.wav"},
        {"--seed", "1", "--frames", "10", "-o", "a.aiff"},
        {"--seed", "1", "--frames", "10", "-o", "-", "--format", "wav"},
        {"--seed", "1", "--frames", "10"},                                    // no output
        {"--seed", "1", "--loops", "100", "-o", "long.wav"},                   // beyond a WAV file
        {"--seed", "1", "--frames", "10", "-o", "a.wav", "--threads", "0"},
        {"--seed", "1", "--play", "-o", "a.wav"},
        {"--seed", "1", "--frames", "10", "-o", "a.wav", "--bogus"},
    };
    for (const auto& args : cases) {
        const auto c = Parse(args);
        std::string joined;
        for (const char* a : args) joined += std::string(a) + " ";
        EXPECT_FALSE(c.Run) << joined;
        EXPECT_EQ(c.ExitCode, 2) << joined;
        EXPECT_EQ(c.Message.find('\n'), std::string::npos) << c.Message;
        EXPECT_EQ(c.Message.rfind("flumbarra-render: ", 0), 0u) << c.Message;
    }
}

TEST(RenderOptions, TypedControlCharactersAreEscapedInTheOneLineMessage) {
    const struct {
        std::vector<const char*> args;
        const char* quoted;
    } cases[] = {
        {{"--seed", "4\n2", "--frames", "10", "-o", "a.wav"}, "'4\\n2'"},
        {{"--seed", "1", "--frames", "10", "-o", "a.wav", "--harmonics", "1,\r1,\x01"}, "'\\r1'"},
        {{"--seed", "1", "--frames", "10", "-o", "a.wav", "stray\targ\x7f"}, "stray\\targ\\x7F"},
    };
    for (const auto& c : cases) {
        const auto command = Parse(c.args);
        EXPECT_EQ(command.ExitCode, 2);
        EXPECT_EQ(command.Message.find_first_of("\n\r\t\x01\x7f"), std::string::npos) << command.Message;
        EXPECT_NE(command.Message.find(c.quoted), std::string::npos) << command.Message;
    }
}

TEST(RenderOptions, HelpAndVersion) {
    auto help = Parse({"--help"});
    EXPECT_FALSE(help.Run);
    EXPECT_EQ(help.ExitCode, 0);
    for (const char* option : {"--seed", "--harmonics", "--chorus", "--frames", "--seconds", "--loops",
                               "--restart", "--format", "--output", "--quiet", "--threads", "Examples", "5,3,2"}) {
        EXPECT_NE(help.Message.find(option), std::string::npos) << option;
    }
    auto version = Parse({"--version"});
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_NE(version.Message.find("0.1.0"), std::string::npos);
}
