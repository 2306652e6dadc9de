/*
 * Checks how command lines become render options, without rendering a note. Each test hands a list
 * of arguments to one helper, which puts the program name in front and calls the parser; the
 * result says whether to run, with which options, or with which message and exit code to end.
 * Accepted lines are checked by the values they yield, refused ones by exit code 2 and a single
 * line of text. Tables carry most of the cases, so a new spelling or option is usually one more
 * row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "render_options.h"

namespace {
// Argument 0 is the program name, as in main, so the parser sees the caller's arguments from index
// 1 on.
TRenderCommand Parse(const std::vector<const char*>& args) {
    std::vector<const char*> argv{"flumbarra-render"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ParseRenderCommand(static_cast<int>(argv.size()), argv.data());
}
}  // namespace

TEST(RenderOptions, AcceptedCommandLines) {
    // Settings left out keep their defaults, here 5 for the first harmonic and 3 for the chorus.
    // The seed may be hexadecimal after a dollar sign: $2A is 2 * 16 + 10 = 42. The length is 1.5
    // * 44100 = 66150 frames, and the file extension picks the format whatever its case.
    auto c = Parse({"--seed", "$2A", "--seconds", "1.5", "-o", "x.FLAC"});
    ASSERT_TRUE(c.Run) << c.Message;
    EXPECT_EQ(c.Options.Seed, 42);
    EXPECT_EQ(*c.Options.Frames, 66150);
    EXPECT_EQ(c.Options.Format, TAudioFormat::Flac);
    EXPECT_EQ(c.Options.Settings.Harmonics[0], 5);
    EXPECT_EQ(c.Options.Settings.Chorus, 3);

    // An option may also carry its value after an equals sign. One loop is 30097408 frames, so two
    // loops give twice that. Output to \"-\" has no extension to go by and comes out as raw
    // samples.
    c = Parse({"--seed=-1", "--loops", "2", "--harmonics", "11,1,7", "--chorus", "4", "-o", "-"});
    ASSERT_TRUE(c.Run) << c.Message;
    EXPECT_EQ(c.Options.Seed, -1);
    EXPECT_EQ(*c.Options.Frames, 2 * 30097408LL);
    EXPECT_EQ(c.Options.Format, TAudioFormat::Raw);
    EXPECT_EQ(c.Options.Settings.Harmonics[1], 1);
    EXPECT_EQ(c.Options.Settings.Chorus, 4);

    // A value that begins with a minus sign is still taken as the seed, not as another option. Raw
    // format without -o goes to standard output. The two restarts sit on the bounds of their
    // settings, 1,1,1,1 and 11,11,11,4, and the first one on tick 0, the lowest allowed.
    c = Parse({"--seed", "-7", "--frames", "10", "--format", "raw", "--restart", "0:1,1,1,1", "--restart", "9:11,11,11,4"});
    ASSERT_TRUE(c.Run) << c.Message;
    EXPECT_EQ(c.Options.Seed, -7);
    EXPECT_EQ(c.Options.Output, "-");
    ASSERT_EQ(c.Options.Restarts.size(), 2u);
    EXPECT_EQ(c.Options.Restarts[1].Tick, 9);
    EXPECT_EQ(c.Options.Restarts[1].Settings.Chorus, 4);

    // Playing needs no length: the frame count then stays empty, which callers must tell apart
    // from a count of 0.
    c = Parse({"--seed", "1", "--play"});
    ASSERT_TRUE(c.Run) << c.Message;
    EXPECT_FALSE(c.Options.Frames.has_value());

    // For the lossy formats too the extension alone chooses the format, in either case, and the
    // quality reaches the file options unchanged.
    const std::pair<const char*, TAudioFormat> lossy[] = {
        {"a.ogg", TAudioFormat::Ogg}, {"a.OPUS", TAudioFormat::Opus}, {"a.mp3", TAudioFormat::Mp3}};
    for (const auto& [file, format] : lossy) {
        c = Parse({"--seed", "1", "--frames", "10", "--quality", "9", "-o", file});
        ASSERT_TRUE(c.Run) << c.Message;
        EXPECT_EQ(c.Options.Format, format) << file;
        EXPECT_EQ(c.Options.FileOptions.Quality, 9);
    }
    // Recording a session goes with --play; the same option on a file render is among the refused
    // lines below.
    c = Parse({"--seed", "1", "--play", "--record-session", "s.json"});
    ASSERT_TRUE(c.Run) << c.Message;
    EXPECT_EQ(c.Options.RecordSession, "s.json");
}

TEST(RenderOptions, RejectedCommandLinesSayWhyInOneLine) {
    // Each row is meant to be refused for one reason, so the rest of its line is kept valid. A row
    // with two mistakes would go on passing after one of the two checks was lost.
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
    // One restart more than the most that are composed ahead.
    std::vector<std::string> restarts;
    // Ticks 0 to 1000 make 1001 restarts. They rise strictly and their settings are in range, so
    // only the count can be the cause of the refusal.
    for (int tick = 0; tick <= 1000; ++tick) restarts.push_back(std::to_string(tick) + ":1,1,1,1");
    std::vector<const char*> many{"--seed", "1", "--frames", "10", "-o", "a.wav"};
    // The pointers lead into the strings of `restarts`, which must not grow or change from here
    // on.
    for (const std::string& r : restarts) many.insert(many.end(), {"--restart", r.c_str()});
    const auto tooMany = Parse(many);
    EXPECT_FALSE(tooMany.Run);
    EXPECT_NE(tooMany.Message.find("at most 1000 --restart"), std::string::npos) << tooMany.Message;
    // Takes off the last --restart together with its value, which leaves exactly 1000: the limit
    // itself is accepted.
    many.resize(many.size() - 2);
    EXPECT_TRUE(Parse(many).Run);
    for (const auto& args : cases) {
        const auto c = Parse(args);
        std::string joined;
        for (const char* a : args) joined += std::string(a) + " ";
        EXPECT_FALSE(c.Run) << joined;
        EXPECT_EQ(c.ExitCode, 2) << joined;
        // No line break at all, not even a final one: adding it is left to whoever prints the
        // message.
        EXPECT_EQ(c.Message.find('\n'), std::string::npos) << c.Message;
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix.
        EXPECT_EQ(c.Message.rfind("flumbarra-render: ", 0), 0u) << c.Message;
    }
}

// Every whole-number option reads its text the same way: each text below is accepted by
// all of them or refused by all of them, with one exception the table names.
TEST(RenderOptions, EveryWholeNumberOptionReadsNumbersAlike) {
    // How to put a number text into each option, and where the value then shows.
    const struct {
        // Shown in failure messages, and compared below to find the options whose range ends
        // before 10.
        const char* name;
        // Builds the option with the number text put in, plus a length where the option does not
        // give one itself. The strings are returned by value, so the caller has to keep them while
        // it uses pointers to them.
        std::vector<std::string> (*args)(const std::string& n);
        // Reads the number back in the option's own unit. For --seconds 2 the parser holds 88200
        // frames, and 88200 / 44100 gives 2 again.
        int64_t (*value)(const TRenderOptions& o);
    } options[] = {
        {"--chorus", [](const std::string& n) { return std::vector<std::string>{"--chorus", n, "--frames", "1"}; },
         [](const TRenderOptions& o) { return int64_t{o.Settings.Chorus}; }},
        {"--harmonics", [](const std::string& n) { return std::vector<std::string>{"--harmonics", "1," + n + ",1", "--frames", "1"}; },
         [](const TRenderOptions& o) { return int64_t{o.Settings.Harmonics[1]}; }},
        {"--frames", [](const std::string& n) { return std::vector<std::string>{"--frames", n}; },
         [](const TRenderOptions& o) { return *o.Frames; }},
        {"--seconds", [](const std::string& n) { return std::vector<std::string>{"--seconds", n}; },
         [](const TRenderOptions& o) { return *o.Frames / 44100; }},
        {"--loops", [](const std::string& n) { return std::vector<std::string>{"--loops", n, "--format", "raw"}; },
         [](const TRenderOptions& o) { return *o.Frames / 30097408; }},
        {"--threads", [](const std::string& n) { return std::vector<std::string>{"--threads", n, "--frames", "1"}; },
         [](const TRenderOptions& o) { return int64_t{o.Threads}; }},
        {"--restart TICK", [](const std::string& n) { return std::vector<std::string>{"--restart", n + ":1,1,1,1", "--frames", "1"}; },
         [](const TRenderOptions& o) { return o.Restarts.at(0).Tick; }},
        {"--restart N", [](const std::string& n) { return std::vector<std::string>{"--restart", "0:1,1,1," + n, "--frames", "1"}; },
         [](const TRenderOptions& o) { return int64_t{o.Restarts.at(0).Settings.Chorus}; }},
    };
    // Leading zeros do not mean octal: 010 is ten, not eight. Signs, spaces, exponents and the
    // hexadecimal forms are refused, although a seed may be negative or written with a dollar
    // sign. The digit from another script is no ASCII digit, and the last number, 10^21, is beyond
    // 64 bits, whose signed maximum is about 9.2 * 10^18.
    const struct {
        const char* text;
        std::optional<int64_t> value;   // none: refused
    } texts[] = {
        {"2", 2}, {"02", 2}, {"0002", 2}, {"010", 10},
        {"", {}}, {" 2", {}}, {"2 ", {}}, {"+2", {}}, {"-2", {}}, {"0x2", {}}, {"$2", {}}, {"2e0", {}},
        {"2,", {}}, {"٢", {}}, {"1000000000000000000000", {}},
    };
    for (const auto& option : options) {
        for (const auto& t : texts) {
            // Has to be a named variable: argv below points into these strings until the parse is
            // done.
            const std::vector<std::string> args = option.args(t.text);
            std::vector<const char*> argv{"--seed", "1", "-o", "x.raw"};
            for (const std::string& a : args) argv.push_back(a.c_str());
            const auto c = Parse(argv);
            const std::string where = std::string(option.name) + " '" + t.text + "'";
            // "10" is above the range of --chorus, --harmonics and a restart's chorus.
            const bool outOfRange = t.value == 10 && (option.name == std::string("--chorus") ||
                                                      option.name == std::string("--restart N"));
            // Chorus ends at 4, so ten is refused for the two chorus values, while harmonics go up
            // to 11 and take it. An empty expected value never equals 10, so refused texts come
            // here by the first condition alone.
            if (!t.value || outOfRange) {
                EXPECT_FALSE(c.Run) << where;
                EXPECT_EQ(c.ExitCode, 2) << where;
                continue;
            }
            // Stops the test on a refusal, because the readers below dereference the frame count
            // and index the restart list.
            ASSERT_TRUE(c.Run) << where << ": " << c.Message;
            EXPECT_EQ(option.value(c.Options), *t.value) << where;
        }
    }
    // --seconds takes a fraction after a point, written in decimal digits only.
    for (const auto& [text, frames] : std::vector<std::pair<const char*, int64_t>>{
             {"1.5", 66150}, {".5", 22050}, {"2.", 88200}, {"0.00001", 0}, {"22.05", 972405}}) {
        // Worked at 44100 frames a second: .5 gives 22050, and 0.00001 gives 0.441 of a frame,
        // thus none, which is still an accepted length. 22.05 comes to exactly 972405, so losing a
        // single frame in the conversion would show.
        const auto c = Parse({"--seed", "1", "--seconds", text, "-o", "x.raw"});
        ASSERT_TRUE(c.Run) << text << ": " << c.Message;
        EXPECT_EQ(*c.Options.Frames, frames) << text;
    }
    // Several of these, such as 1.5e1, 0x1p3, inf and nan, are numbers to the C library's strtod;
    // the option has to refuse them nevertheless.
    for (const char* text : {".", "1.5.", "1,5", "1.-5", "1.5e1", "0x1p3", "inf", "nan", "1.+5", "1. 5"}) {
        EXPECT_FALSE(Parse({"--seed", "1", "--seconds", text, "-o", "x.raw"}).Run) << text;
    }
}

// A raw line break in an argument would split the message in two, and other control characters
// could upset a terminal.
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
        // Looks for the raw characters anywhere in the message, so escaping only the first of them
        // would not pass.
        EXPECT_EQ(command.Message.find_first_of("\n\r\t\x01\x7f"), std::string::npos) << command.Message;
        EXPECT_NE(command.Message.find(c.quoted), std::string::npos) << command.Message;
    }
}

TEST(RenderOptions, HelpAndVersion) {
    // Help is no error: nothing is to run, yet the exit code is 0, where a refusal gives 2.
    // Callers need both fields to tell the cases apart.
    auto help = Parse({"--help"});
    EXPECT_FALSE(help.Run);
    EXPECT_EQ(help.ExitCode, 0);
    for (const char* option : {"--seed", "--harmonics", "--chorus", "--frames", "--seconds", "--loops",
                               "--restart", "--format", "--output", "--quiet", "--threads", "Examples", "5,3,2"}) {
        EXPECT_NE(help.Message.find(option), std::string::npos) << option;
    }
    // The opening says every way the program gives the music, not only the files it first wrote.
    const std::string opening = help.Message.substr(0, help.Message.find("\n\n"));
    // The opening ends at the first blank line. A word that appears only further down, in the
    // option list, does not count.
    for (const char* way : {"--play", "Ogg Vorbis", "Opus", "MP3", "--picture", "session"}) {
        EXPECT_NE(opening.find(way), std::string::npos) << way << " in: " << opening;
    }
    auto version = Parse({"--version"});
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_NE(version.Message.find("0.1.0"), std::string::npos);
}
