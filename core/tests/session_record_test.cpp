#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "session_log.h"
#include "session_record.h"

namespace {

TSessionRecord Sample() {
    TSessionRecord r;
    r.Program = SessionProgramName();
    r.SeedText = " $2A";
    r.Seed = 42;
    r.Settings = {{11, 1, 7}, 4};
    r.Restarts.push_back({120, {{5, 3, 2}, 1}, {}});
    r.Restarts.push_back({200, {{1, 1, 1}, 2}, {{{2, 2, 2}, 3}, {{4, 4, 4}, 4}}});
    r.Fades.push_back({SleepFade(2'000'000), 700'000, 1'500'000});   // switched off mid-fade
    r.Fades.push_back({SleepFade(5'000'000), 4'000'000, 5'000'000});
    r.Frames = 1'000'000'000'000;
    r.Gaps.push_back({44100, 0.5, 0});
    r.Gaps.push_back({90000, 2.25, 1234});
    return r;
}

bool Same(const TComposerSettings& a, const TComposerSettings& b) {
    return a.Harmonics[0] == b.Harmonics[0] && a.Harmonics[1] == b.Harmonics[1] && a.Harmonics[2] == b.Harmonics[2] &&
           a.Chorus == b.Chorus;
}

void ExpectSame(const TSessionRecord& a, const TSessionRecord& b) {
    EXPECT_EQ(a.Version, b.Version);
    EXPECT_EQ(a.Program, b.Program);
    EXPECT_EQ(a.SeedText, b.SeedText);
    EXPECT_EQ(a.Seed, b.Seed);
    EXPECT_TRUE(Same(a.Settings, b.Settings));
    ASSERT_EQ(a.Restarts.size(), b.Restarts.size());
    for (size_t i = 0; i < a.Restarts.size(); ++i) {
        EXPECT_EQ(a.Restarts[i].Tick, b.Restarts[i].Tick);
        EXPECT_TRUE(Same(a.Restarts[i].Settings, b.Restarts[i].Settings));
        ASSERT_EQ(a.Restarts[i].Superseded.size(), b.Restarts[i].Superseded.size());
        for (size_t k = 0; k < a.Restarts[i].Superseded.size(); ++k)
            EXPECT_TRUE(Same(a.Restarts[i].Superseded[k], b.Restarts[i].Superseded[k]));
    }
    ASSERT_EQ(a.Fades.size(), b.Fades.size());
    for (size_t i = 0; i < a.Fades.size(); ++i) {
        EXPECT_EQ(a.Fades[i].From, b.Fades[i].From);
        EXPECT_EQ(a.Fades[i].Until, b.Fades[i].Until);
        EXPECT_EQ(a.Fades[i].Ramp.Full, b.Fades[i].Ramp.Full);
        EXPECT_EQ(a.Fades[i].Ramp.Zero, b.Fades[i].Ramp.Zero);
    }
    EXPECT_EQ(a.Frames, b.Frames);
    ASSERT_EQ(a.Gaps.size(), b.Gaps.size());
    for (size_t i = 0; i < a.Gaps.size(); ++i) {
        EXPECT_EQ(a.Gaps[i].Heard, b.Gaps[i].Heard);
        EXPECT_EQ(a.Gaps[i].Seconds, b.Gaps[i].Seconds);
        EXPECT_EQ(a.Gaps[i].Skipped, b.Gaps[i].Skipped);
    }
}

TEST(SessionRecord, TextRoundTripsWithTheVersionFirst) {
    const std::string text = SessionRecordText(Sample());
    EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n", 0), 0u) << text;
    const TSessionReadResult read = ParseSessionRecord(text);
    ASSERT_TRUE(read.Record) << read.Error;
    ExpectSame(*read.Record, Sample());
    EXPECT_EQ(SessionRecordText(*read.Record), text);
    // A record without gaps has no list, as before the list existed, and reads as none.
    TSessionRecord plain = Sample();
    plain.Gaps.clear();
    const std::string plainText = SessionRecordText(plain);
    EXPECT_EQ(plainText.find("gaps"), std::string::npos);
    const TSessionReadResult plainRead = ParseSessionRecord(plainText);
    ASSERT_TRUE(plainRead.Record) << plainRead.Error;
    EXPECT_TRUE(plainRead.Record->Gaps.empty());
}

// A valid record with one part replaced, and the first thing wrong the reader must name.
struct TMalformed {
    const char* What;
    std::string Text;
    const char* Error;
};

std::string With(const std::string& from, const std::string& to) {
    std::string text = SessionRecordText(Sample());
    const size_t at = text.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "no '" << from << "' in the sample";
    else text.replace(at, from.size(), to);
    return text;
}

std::string WithoutFades(const std::string& from, const std::string& to) {
    TSessionRecord r = Sample();
    r.Fades.clear();
    std::string text = SessionRecordText(r);
    text.replace(text.find(from), from.size(), to);
    return text;
}

// The sample without its gaps, `more` added after its last field.
std::string WithoutGapsAnd(const std::string& more) {
    TSessionRecord r = Sample();
    r.Gaps.clear();
    std::string text = SessionRecordText(r);
    text.insert(text.rfind('\n', text.size() - 2), more);
    return text;
}

TEST(SessionRecord, EveryMalformedRecordGetsOneLineNamingTheFirstFault) {
    const std::string good = SessionRecordText(Sample());
    const TMalformed cases[] = {
        {"empty file", "", "not a session record: parse error at line 1, column 1"},
        {"truncated", good.substr(0, good.size() / 2), "unexpected end of input"},
        {"not an object", "[1, 2]", "not a session record (not a JSON object)"},
        {"newer version", With("\"version\": 1", "\"version\": 2"),
         "record version 2 is not supported (this program reads version 1)"},
        {"no version", With("\"version\": 1,", ""), "missing field 'version'"},
        {"version as text", With("\"version\": 1", "\"version\": \"1\""), "'version' is not a whole number"},
        {"unknown field", With("\"frames\"", "\"frame\\u0007\": 1, \"frames\""), "unknown field \"frame\\u0007\""},
        {"no seed", With("\"seed\": 42,", ""), "missing field 'seed'"},
        {"seed beyond 32 bits", With("\"seed\": 42", "\"seed\": 2147483648"), "'seed' 2147483648 is outside"},
        {"seed text of another seed", With("\"seed\": 42", "\"seed\": 43"), "seed_text \" $2A\" does not give seed 43"},
        {"harmonics out of range", With("11,", "12,"), "settings: harmonics 12 is outside 1..11"},
        {"two harmonics", With("11,\n      1,", "11,"), "settings: 'harmonics' is not a list of 3 whole numbers"},
        {"chorus 0", With("\"chorus\": 4", "\"chorus\": 0"), "settings: 'chorus' 0 is outside 1..4"},
        {"tick out of order", With("\"tick\": 200", "\"tick\": 100"), "restart 2: tick 100 comes after tick 120"},
        {"tick twice", With("\"tick\": 200", "\"tick\": 120"), "restart 2: tick 120 comes after tick 120"},
        {"negative tick", With("\"tick\": 120", "\"tick\": -1"), "restart 1: 'tick' -1 is outside 0.."},
        {"fractional tick", With("\"tick\": 120", "\"tick\": 120.5"), "restart 1: 'tick' is not a whole number"},
        {"restart chorus 5", With("\"chorus\": 1", "\"chorus\": 5"), "restart 1: 'chorus' 5 is outside 1..4"},
        {"bad superseded", With("\"chorus\": 3", "\"chorus\": 9"), "restart 2: superseded: 'chorus' 9 is outside"},
        {"negative frames", With("\"frames\": 1000000000000", "\"frames\": -5"), "'frames' -5 is outside 0.."},
        {"frames beyond 64 bits", With("\"frames\": 1000000000000", "\"frames\": 18446744073709551615"),
         "'frames' 18446744073709551615 is outside"},
        {"number beyond any type", With("\"frames\": 1000000000000", "\"frames\": 1e999"),
         "not a session record: number overflow parsing '1e999'"},
        {"no frames", With(",\n  \"frames\": 1000000000000,", ","), "missing field 'frames'"},
        {"gaps not a list", WithoutGapsAnd(", \"gaps\": 7"), "'gaps' is not a list"},
        {"gap not an object", With("\"gaps\": [", "\"gaps\": [3, "), "gap 1: not an object"},
        {"gap unknown field", With("\"heard\": 44100", "\"heard\": 44100, \"lost\": 1"), "gap 1: unknown field \"lost\""},
        {"gap without heard", With("\"heard\": 44100,", ""), "gap 1: missing field 'heard'"},
        {"gap heard negative", With("\"heard\": 44100", "\"heard\": -1"), "gap 1: 'heard' -1 is outside 0.."},
        {"gaps out of order", With("\"heard\": 90000", "\"heard\": 44099"),
         "gap 2: heard 44099 comes before heard 44100 of the gap before"},
        {"gap seconds as text", With("\"seconds\": 0.5", "\"seconds\": \"0.5\""),
         "gap 1: 'seconds' is not a number of seconds from 0 to 10^12"},
        {"gap seconds negative", With("\"seconds\": 2.25", "\"seconds\": -2.25"), "gap 2: 'seconds' is not a number"},
        {"gap without skipped", With(",\n      \"skipped\": 1234", ""), "gap 2: missing field 'skipped'"},
        {"gap skipped fractional", With("\"skipped\": 1234", "\"skipped\": 12.5"), "gap 2: 'skipped' is not a whole number"},
        {"gap past the frames", With("\"skipped\": 1234", "\"skipped\": 999999910001"),
         "gap 2: heard 90000 and 999999910001 frames skipped pass the record's 1000000000000 frames"},
        {"fades not a list", WithoutFades("\"frames\"", "\"fades\": 3, \"frames\""), "'fades' is not a list"},
        {"fade without its end", With("\"silent\": 2000000", "\"quiet\": 2000000"), "fade 1: unknown field \"quiet\""},
        {"fade ending before it starts", With("\"until\": 1500000", "\"until\": 700000"),
         "fade 1: 'until' 700000 is not after 'from' 700000"},
        {"fade that rises", With("\"silent\": 2000000", "\"silent\": 600000"),
         "fade 1: 'silent' 600000 is not after 'full' 677000"},
        {"fades overlapping", With("\"from\": 4000000", "\"from\": 1400000"),
         "fade 2: starts at frame 1400000, before fade 1 ends at 1500000"},
        {"fade far out", With("\"until\": 5000000", "\"until\": 1000000000001"), "fade 2: 'until' 1000000000001 is outside"},
    };
    for (const TMalformed& c : cases) {
        const TSessionReadResult read = ParseSessionRecord(c.Text);
        EXPECT_FALSE(read.Record) << c.What;
        EXPECT_NE(read.Error.find(c.Error), std::string::npos) << c.What << ": " << read.Error;
        EXPECT_EQ(read.Error.find('\n'), std::string::npos) << c.What << ": " << read.Error;
    }
}

TEST(SessionRecord, WrittenThroughATemporaryFileThatDoesNotStay) {
    const auto dir = std::filesystem::temp_directory_path() / ("flumbarra-record-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "s.json").string();
    TSessionRecord r = Sample();
    ASSERT_EQ(WriteSessionRecord(path, r), "");
    r.Frames = 5;
    r.Gaps.clear();
    ASSERT_EQ(WriteSessionRecord(path, r), "");
    const TSessionReadResult read = ReadSessionRecord(path);
    ASSERT_TRUE(read.Record) << read.Error;
    EXPECT_EQ(read.Record->Frames, 5);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_NE(WriteSessionRecord((dir / "missing" / "s.json").string(), r).find("No such file or directory"),
              std::string::npos);
    const TSessionReadResult missing = ReadSessionRecord((dir / "none.json").string());
    EXPECT_NE(missing.Error.find("cannot open session record"), std::string::npos) << missing.Error;
    std::filesystem::remove_all(dir);
}

TEST(SessionEventRing, DeliversEveryEventInOrderAcrossThreadsAndDropsWhenFull) {
    TSessionEventRing ring;
    constexpr int64_t kEvents = 200000;
    std::thread producer([&] {
        for (int64_t i = 0; i < kEvents;) {
            TSessionEvent e;
            e.Frames = i;
            if (ring.Push(e)) ++i;
            else std::this_thread::yield();
        }
    });
    int64_t expected = 0;
    TSessionEvent e;
    while (expected < kEvents) {
        if (ring.Pop(e)) {
            EXPECT_EQ(e.Frames, expected++);
        }
    }
    producer.join();
    const uint64_t droppedWhileRunning = ring.DroppedCount();
    for (uint32_t i = 0; i < TSessionEventRing::kCapacity; ++i) EXPECT_TRUE(ring.Push(e));
    EXPECT_FALSE(ring.Push(e));
    EXPECT_EQ(ring.DroppedCount(), droppedWhileRunning + 1);
    EXPECT_TRUE(ring.Pop(e));
    EXPECT_TRUE(ring.Push(e));
}

TEST(SessionLog, RestartsOfferedAndReplacedBeforeATickAreKeptAsSuperseded) {
    TSessionLog log;
    log.Begin("7", 7, {});
    const TComposerSettings a{{1, 1, 1}, 1}, b{{2, 2, 2}, 2}, c{{3, 3, 3}, 3}, d{{4, 4, 4}, 4};
    log.Composed(1, a);
    EXPECT_TRUE(log.Take({TSessionEvent::TKind::Restart, 1, 10, 18370, a}));
    log.Composed(2, b);
    log.Composed(3, c);
    EXPECT_FALSE(log.Take({TSessionEvent::TKind::Frames, 0, 0, 20000, {}}));
    EXPECT_TRUE(log.Take({TSessionEvent::TKind::Restart, 3, 30, 55110, c}));
    log.Composed(4, d);   // never taken up: not part of what was heard
    EXPECT_FALSE(log.Take({TSessionEvent::TKind::Frames, 0, 0, 60000, {}}));
    const TSessionRecord& r = log.Record();
    EXPECT_EQ(r.SeedText, "7");
    ASSERT_EQ(r.Restarts.size(), 2u);
    EXPECT_EQ(r.Restarts[0].Tick, 10);
    EXPECT_TRUE(r.Restarts[0].Superseded.empty());
    EXPECT_EQ(r.Restarts[1].Tick, 30);
    EXPECT_TRUE(Same(r.Restarts[1].Settings, c));
    ASSERT_EQ(r.Restarts[1].Superseded.size(), 1u);
    EXPECT_TRUE(Same(r.Restarts[1].Superseded[0], b));
    EXPECT_EQ(r.Frames, 60000);
}

// The sleep timer's fade as the fill applied it: from where it was set (or where the fade
// begins) to where it ran out, was switched off or changed. A timer switched off before its
// fade began left nothing to hear.
TEST(SessionLog, SleepTimersBecomeTheFadesThatWereHeard) {
    TSessionLog log;
    log.Begin("7", 7, {});
    auto sleep = [&log](int64_t frames, int64_t end) {
        TSessionEvent e;
        e.Kind = TSessionEvent::TKind::Sleep;
        e.Frames = frames;
        e.SleepEnd = end;
        return log.Take(e);
    };
    const int64_t fade = kSleepFadeFrames;
    EXPECT_TRUE(sleep(1000, 1000 + 2 * fade));            // set for 2 fades ahead ...
    EXPECT_TRUE(sleep(1000 + fade / 2, -1));              // ... and off before its fade began
    EXPECT_TRUE(log.Record().Fades.empty());
    EXPECT_TRUE(sleep(10 * fade, 10 * fade + fade / 4));  // set inside its own fade's time
    ASSERT_EQ(log.Record().Fades.size(), 1u);             // runs out as far as the record knows
    EXPECT_EQ(log.Record().Fades[0].From, 10 * fade);
    EXPECT_EQ(log.Record().Fades[0].Until, 10 * fade + fade / 4);
    EXPECT_TRUE(sleep(10 * fade + fade / 8, 20 * fade));  // changed mid-fade: the gain is 1 again
    EXPECT_TRUE(sleep(20 * fade, -1));                    // ran out: the fill reports no timer
    log.Take({TSessionEvent::TKind::Frames, 0, 0, 20 * fade, {}});
    const TSessionRecord& r = log.Record();
    ASSERT_EQ(r.Fades.size(), 2u);
    EXPECT_EQ(r.Fades[0].Until, 10 * fade + fade / 8);
    EXPECT_EQ(r.Fades[0].Ramp.Zero, 10 * fade + fade / 4);
    EXPECT_EQ(r.Fades[1].From, 19 * fade);
    EXPECT_EQ(r.Fades[1].Until, 20 * fade);
    EXPECT_EQ(r.Fades[1].Ramp.Full, 19 * fade);
    const TSessionReadResult read = ParseSessionRecord(SessionRecordText(r));
    ASSERT_TRUE(read.Record) << read.Error;
    ExpectSame(*read.Record, r);
}

}  // namespace
