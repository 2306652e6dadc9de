/*
 * Follows a session record from the events of a live session to a file and back. SessionRecordText
 * and ParseSessionRecord are checked against each other on one sample, then the reader alone on
 * edited copies of that sample's text. The log tests feed events to TSessionLog by hand, after its
 * Composed calls where restarts are concerned, and check that what it keeps can be read again. The
 * ring and the buffer, which carry events between threads, are run with a real second thread.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fcntl.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <thread>

#include "session_log.h"
#include "session_record.h"

namespace {

// One record with each kind of entry in it, so that a round trip touches every list. The malformed
// cases below edit its text by searching for these very numbers, so a changed value here can make
// such a search miss or hit another field.
TSessionRecord Sample() {
    TSessionRecord r;
    r.Program = SessionProgramName();
    // Hex 2A is 42. The reader parses this text again and refuses a record whose seed differs from
    // it, so the two lines have to change together.
    r.SeedText = " $2A";
    r.Seed = 42;
    r.Settings = {{11, 1, 7}, 4};
    r.Restarts.push_back({120, {{5, 3, 2}, 1}, {}});
    r.Restarts.push_back({200, {{1, 1, 1}, 2}, {{{2, 2, 2}, 3}, {{4, 4, 4}, 4}}});
    // The ramp reaches silence at 2000000 and begins at 677000, so this fade starts inside its
    // ramp at 700000 and ends well before silence. The range heard and the ramp are separate
    // values, and the round trip has to keep both.
    r.Fades.push_back({SleepFade(2'000'000), 700'000, 1'500'000});   // switched off mid-fade
    r.Fades.push_back({SleepFade(5'000'000), 4'000'000, 5'000'000});
    // Far beyond 32 bits, so a frame count that is narrowed on the way through the text shows up
    // as a difference.
    r.Frames = 1'000'000'000'000;
    r.Gaps.push_back({44100, 0.5, 0});
    r.Gaps.push_back({90000, 2.25, 1234});
    return r;
}

bool Same(const TComposerSettings& a, const TComposerSettings& b) {
    return a.Harmonics[0] == b.Harmonics[0] && a.Harmonics[1] == b.Harmonics[1] && a.Harmonics[2] == b.Harmonics[2] &&
           a.Chorus == b.Chorus;
}

// Field by field, so a failure names the value that differs. The sizes are asserted before each
// loop because the loop indexes both lists by the length of the first; a failed assertion leaves
// only this helper, and the calling test goes on.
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
        // Exact comparison of doubles: the text has to carry enough digits to give back the same
        // value, not one close to it.
        EXPECT_EQ(a.Gaps[i].Seconds, b.Gaps[i].Seconds);
        EXPECT_EQ(a.Gaps[i].Skipped, b.Gaps[i].Skipped);
    }
}

TEST(SessionRecord, TextRoundTripsWithTheVersionFirst) {
    const std::string text = SessionRecordText(Sample());
    // rfind with position 0 can only match at the very start, so this is a test for a prefix. It
    // fixes the layout as well: two spaces of indent and one field on a line, on which the text
    // edits below depend.
    EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n", 0), 0u) << text;
    const TSessionReadResult read = ParseSessionRecord(text);
    ASSERT_TRUE(read.Record) << read.Error;
    ExpectSame(*read.Record, Sample());
    // Writing the record that was read must give the same bytes, which also catches a field that
    // ExpectSame does not compare.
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
    // A part of the message, not the whole of it: the loop searches for it in what the reader
    // returned.
    const char* Error;
};

// Replaces the first match only, so `from` has to be unique or come first in the text. "chorus":
// 1, for example, hits the first restart, because the settings before it have chorus 4. A text
// that is not found is reported here, since the unedited sample would otherwise be parsed as if it
// were the broken one.
std::string With(const std::string& from, const std::string& to) {
    std::string text = SessionRecordText(Sample());
    const size_t at = text.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "no '" << from << "' in the sample";
    else text.replace(at, from.size(), to);
    return text;
}

// For cases that bring a "fades" field of their own, which next to the sample's fades would be a
// field given twice. `from` must occur in the text: replace throws when find gives npos.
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
    // The search starts one character before the last, so a newline that ends the text is passed
    // over and the one before the closing brace is found. The addition thus lands after the last
    // field and has to bring its own leading comma.
    text.insert(text.rfind('\n', text.size() - 2), more);
    return text;
}

TEST(SessionRecord, EveryMalformedRecordGetsOneLineNamingTheFirstFault) {
    const std::string good = SessionRecordText(Sample());
    // The numbers sit right at the edges. Ticks must rise, so 120 after 120 is refused, while gaps
    // may share a heard value and fail only at 44099 after 44100. The gap past the frames is one
    // too long: 90000 + 999999910001 is 1000000000001 against 10^12 frames. The fade that rises
    // has its silence at 600000, before its ramp begins at 677000.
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
        // The message must stay on one line even where the text quoted from the record holds line
        // breaks or control characters.
        EXPECT_EQ(read.Error.find('\n'), std::string::npos) << c.What << ": " << read.Error;
    }
}

std::string Repeat(const std::string& text, size_t times) {
    std::string all;
    all.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) all += text;
    return all;
}

// The sample with `list` (its items joined by commas) as the value of `field` in place of
// the sample's own.
std::string WithList(const std::string& field, const std::string& item, size_t count, const std::string& separator = ", ") {
    TSessionRecord r = Sample();
    // The three lists are emptied so that only the list under test can reach a limit, and so that
    // the field is not given twice.
    r.Fades.clear();
    r.Gaps.clear();
    r.Restarts.clear();
    std::string list = "[";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) list += separator;
        std::string one = item;
        // Each # becomes the item's index, which gives every item its own place. For fades, index
        // 7 turns 1#0 and 1#5 into 170 and 175, and index 8 into 180 and 185, so they rise and do
        // not overlap. The loop ends because the digits put in contain no further #.
        for (size_t at; (at = one.find('#')) != std::string::npos;) one.replace(at, 1, std::to_string(i));
        list += one;
    }
    list += "]";
    std::string text = SessionRecordText(r);
    const std::string from = "\"" + field + "\": []";
    // An empty list may be written as [] or left out altogether, as gaps are. In the first case
    // the brackets are replaced where they stand; in the second the field is added after the last
    // one.
    if (text.find(from) != std::string::npos) {
        text.replace(text.find(from), from.size(), "\"" + field + "\": " + list);
    } else {
        text.insert(text.rfind('\n', text.size() - 2), ",\n  \"" + field + "\": " + list);
    }
    return text;
}

const std::string kRestart = R"({"tick": #, "harmonics": [5, 3, 2], "chorus": 1})";
const std::string kFade = R"({"from": 1#0, "until": 1#5, "full": 0, "silent": 1000000000})";
// All gaps may be the same: equal heard values are in order, and none of them skips a frame, so
// their number is the only thing that can be refused.
const std::string kGap = R"({"heard": 0, "seconds": 0, "skipped": 0})";

// Texts made to cost the reader: nested deep, lists long, texts long, fields many or twice.
// Each is refused in one short line before a tree or a list is built of it.
TEST(SessionRecord, HostileTextsAreRefusedInOneShortLine) {
    const std::string good = SessionRecordText(Sample());
    const std::string superseded = R"({"harmonics": [1, 1, 1], "chorus": 1})";
    // 1000 copies with a comma and one without make 1001 superseded settings in one restart. Ten
    // such restarts hold 10010: nine make 9009, and the total passes 10000 inside the tenth, while
    // the count of restarts stays far below its own limit.
    const std::string restartWith1001 =
        R"({"tick": #, "harmonics": [5, 3, 2], "chorus": 1, "superseded": [)" + Repeat(superseded + ",", 1000) + superseded + "]}";
    struct THostile {
        const char* What;
        std::string Text;
        std::string Error;
    };
    // Most sizes are chosen so that one limit answers and not another. The unterminated text of 15
    // MB stays under the 16 MiB limit and so reaches the parser, while the oversized one is the
    // good sample behind 16 MiB of spaces, refused for its size alone. Quoted parts are cut after
    // 80 characters: in '1 followed by zeros that is the 1 and 79 zeros, with a minus sign 78.
    const THostile cases[] = {
        {"nested 100000 deep", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"b\":0}",
         "not a session record (nested more than 8 deep)"},
        {"nested 9 deep in a restart", With("\"tick\": 120", "\"tick\": 120, \"x\": [[[[[[[0]]]]]]]"), "nested more than 8 deep"},
        {"1001 restarts", WithList("restarts", kRestart, 1001), "'restarts' has more than 1000 items"},
        {"10001 superseded in all", WithList("restarts", restartWith1001, 10),
         "more than 10000 superseded compositions in all"},
        {"1001 fades", WithList("fades", kFade, 1001), "'fades' has more than 1000 items"},
        {"10001 gaps", WithList("gaps", kGap, 10001), "'gaps' has more than 10000 items"},
        {"a wide list elsewhere", With("\"harmonics\": [", "\"harmonics\": [" + Repeat("1, ", 100000)),
         "'harmonics' has more than 16 items"},
        {"a wide list at the top", "[" + Repeat("0,", 1000000) + "0]", "not a session record (not a JSON object)"},
        {"many fields", "{" + [] { std::string f; for (int i = 0; i < 100000; ++i) f += "\"f" + std::to_string(i) + "\": 0, "; return f; }() + "\"z\": 0}",
         "an object with more than 16 fields"},
        {"a 4 MB key", With("\"frames\"", "\"" + std::string(4 << 20, 'k') + "\": 1, \"frames\""),
         "a text of more than 1024 bytes: \"" + std::string(80, 'k') + "\u2026\""},
        {"a long seed text", With("\" $2A\"", "\"" + std::string(2000, ' ') + "42\""), "a text of more than 1024 bytes"},
        {"an unterminated 15 MB text", "{\"version\": \"" + std::string(15 << 20, 'v'),
         "last read: '\"" + std::string(79, 'v') + "\u2026'"},
        {"a long unknown field, quoted short", With("\"frames\"", "\"" + Repeat("\\u0007", 1000) + "\": 1, \"frames\""),
         "unknown field \"" + Repeat("\\u0007", 80) + "\u2026\""},
        {"a field twice", With("\"frames\"", "\"seed\": 42, \"frames\""), "field \"seed\" is given twice"},
        {"a field twice in a restart", With("\"tick\": 120", "\"tick\": 120, \"tick\": 121"), "field \"tick\" is given twice"},
        {"larger than 16 MiB", std::string(16 << 20, ' ') + good, "not a session record (larger than 16 MiB)"},
        // A number too large for a double: the library quotes all of it.
        {"10,000 digits", With("\"frames\": 1", "\"frames\": 1" + std::string(10000, '0')),
         "number overflow parsing '1" + std::string(79, '0') + "\u2026'"},
        {"10,000 digits, negative", With("\"frames\": 1", "\"frames\": -1" + std::string(10000, '0')),
         "number overflow parsing '-1" + std::string(78, '0') + "\u2026'"},
        {"an exponent of 10,000 digits", With("\"frames\": 1", "\"frames\": 1e" + std::string(10000, '9')),
         "number overflow parsing '1e" + std::string(78, '9') + "\u2026'"},
    };
    for (const THostile& c : cases) {
        const TSessionReadResult read = ParseSessionRecord(c.Text);
        EXPECT_FALSE(read.Record) << c.What;
        // Only the start of the message is printed, because a reader that quoted its input in full
        // would put megabytes into the test's output.
        EXPECT_NE(read.Error.find(c.Error), std::string::npos) << c.What << ": " << read.Error.substr(0, 300);
        EXPECT_EQ(read.Error.find('\n'), std::string::npos) << c.What;
        // The longest quote expected is the unknown field of control characters: 80 of them, each
        // written as an escape of 6 characters, are 480, which leaves room for the words around
        // them.
        EXPECT_LT(read.Error.size(), 600u) << c.What;
    }
    // A record at every limit reads.
    std::string full = WithList("restarts", R"({"tick": #, "harmonics": [5, 3, 2], "chorus": 1, "superseded": [)" +
                                                Repeat(superseded + ",", 9) + superseded + "]}",
                                kMaxRecordRestarts);
    // Each list is built in a record of its own, as WithList fills one field at a time, and is
    // then cut out and put into `full`, so that all the limits are reached in a single text.
    const std::string fades = WithList("fades", kFade, kMaxRecordFades);
    const std::string gaps = WithList("gaps", kGap, kMaxRecordGaps);
    auto listOf = [](const std::string& text, const std::string& field) {
        const size_t from = text.find("\"" + field + "\": [");
        // The cut ends at the first newline. That is the whole list, because WithList joins the
        // items with a comma and a space on one line and adds the field last, so no comma follows
        // it.
        return text.substr(from, text.find("\n", from) - from);
    };
    full.insert(full.rfind('\n', full.size() - 2), ",\n  " + listOf(fades, "fades") + ",\n  " + listOf(gaps, "gaps"));
    const TSessionReadResult read = ParseSessionRecord(full);
    ASSERT_TRUE(read.Record) << read.Error;
    EXPECT_EQ(read.Record->Restarts.size(), kMaxRecordRestarts);
    // 10000 superseded settings over 1000 restarts are 10 each, the 9 repeated and the last one
    // above; one more anywhere would pass the total.
    EXPECT_EQ(read.Record->Restarts.back().Superseded.size(), kMaxRecordSuperseded / kMaxRecordRestarts);
    EXPECT_EQ(read.Record->Fades.size(), kMaxRecordFades);
    EXPECT_EQ(read.Record->Gaps.size(), kMaxRecordGaps);
}

// Anything but a regular file is refused at once: a FIFO whose writer never writes would
// otherwise hold the reader (and the window) for ever.
TEST(SessionRecord, OnlyARegularFileIsRead) {
    // The process number in the name keeps test runs at the same time out of each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("flumbarra-fifo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "s.json").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for both directions, a FIFO on Linux opens at once, whereas opening it only for
    // writing would wait for a reader. While this end is open, a read on the FIFO blocks and does
    // not see an end of file, which is the situation under test.
    int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);   // holds the FIFO open, writes nothing
    ASSERT_GE(writer, 0);
    for (const std::string& path : {fifo, dir.string()}) {
        // The read runs on another thread so that the wait can have a limit. The future of
        // std::async joins that thread when it is destroyed, so a reader still blocked would hang
        // the test at the end of the loop body unless the FIFO is closed first.
        auto read = std::async(std::launch::async, [path] { return ReadSessionRecord(path); });
        // A reader that waits on the FIFO is let go below, so the test ends either way.
        const bool done = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(done) << path << ": still reading after 10 s";
        if (!done && writer >= 0) {
            ::close(writer);   // the reader sees the end of the FIFO
            // Marks the descriptor as closed, so that neither the next path nor the end of the
            // test closes it a second time.
            writer = -1;
        }
        const TSessionReadResult result = read.get();
        EXPECT_FALSE(result.Record) << path;
        EXPECT_NE(result.Error.find("is not a regular file"), std::string::npos) << result.Error;
    }
    if (writer >= 0) ::close(writer);
    std::filesystem::remove_all(dir);
}

TEST(SessionRecord, WrittenThroughATemporaryFileThatDoesNotStay) {
    const auto dir = std::filesystem::temp_directory_path() / ("flumbarra-record-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "s.json").string();
    TSessionRecord r = Sample();
    // An empty string means success; otherwise the text says what went wrong. The second write
    // below goes to the same path, so it also has to replace a file that is already there.
    ASSERT_EQ(WriteSessionRecord(path, r), "");
    r.Frames = 5;
    // The gaps have to go with the shorter length: one was heard at frame 90000, and the reader
    // refuses a gap that passes the record's frames, here 5.
    r.Gaps.clear();
    ASSERT_EQ(WriteSessionRecord(path, r), "");
    const TSessionReadResult read = ReadSessionRecord(path);
    ASSERT_TRUE(read.Record) << read.Error;
    EXPECT_EQ(read.Record->Frames, 5);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    // The parent directory does not exist, so nothing can be created, and the system's own words
    // for the error must reach the caller.
    EXPECT_NE(WriteSessionRecord((dir / "missing" / "s.json").string(), r).find("No such file or directory"),
              std::string::npos);
    const TSessionReadResult missing = ReadSessionRecord((dir / "none.json").string());
    EXPECT_NE(missing.Error.find("cannot open session record"), std::string::npos) << missing.Error;
    std::filesystem::remove_all(dir);
}

// One thread pushes and one pops, with the event's Frames used as a serial number. An event lost,
// repeated or out of order breaks the count on the reading side.
TEST(SessionEventRing, DeliversEveryEventInOrderAcrossThreadsAndDropsWhenFull) {
    TSessionEventRing ring;
    constexpr int64_t kEvents = 200000;
    std::thread producer([&] {
        for (int64_t i = 0; i < kEvents;) {
            TSessionEvent e;
            e.Frames = i;
            // The number moves on only after a successful push. A full ring refuses the event and
            // the same one is offered again, so the sequence has no holes although single pushes
            // fail.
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
    // How often the producer met a full ring depends on timing, so the count so far is taken as
    // the base and only the growth after it is checked.
    const uint64_t droppedWhileRunning = ring.DroppedCount();
    // The ring is empty here, since all events were popped and the producer has ended. Exactly
    // kCapacity pushes must fit, the next one is refused and counted, and one Pop makes room for
    // one more.
    for (uint32_t i = 0; i < TSessionEventRing::kCapacity; ++i) EXPECT_TRUE(ring.Push(e));
    EXPECT_FALSE(ring.Push(e));
    EXPECT_EQ(ring.DroppedCount(), droppedWhileRunning + 1);
    EXPECT_TRUE(ring.Pop(e));
    EXPECT_TRUE(ring.Push(e));
}

// Composed announces a numbered composition, and a Restart event later says which number was taken
// up and at which tick. Here 2 and 3 are announced before the event for 3, so 2 was replaced
// unheard. It is still kept, because a replay has to compose it as well to bring the generator to
// where 3 began.
TEST(SessionLog, RestartsOfferedAndReplacedBeforeATickAreKeptAsSuperseded) {
    TSessionLog log;
    log.Begin("7", 7, {});
    const TComposerSettings a{{1, 1, 1}, 1}, b{{2, 2, 2}, 2}, c{{3, 3, 3}, 3}, d{{4, 4, 4}, 4};
    log.Composed(1, a);
    EXPECT_TRUE(log.Take({TSessionEvent::TKind::Restart, 1, 10, 18370, a}));
    log.Composed(2, b);
    log.Composed(3, c);
    // A plain frame count moves the record's length but returns false, unlike the restarts, which
    // return true.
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
    // The length comes from the last frame count, although the restart list ended at 55110 frames
    // and composition 4 was announced in between.
    EXPECT_EQ(r.Frames, 60000);
}

// The sleep timer's fade as the fill applied it: from where it was set (or where the fade
// begins) to where it ran out, was switched off or changed. A timer switched off before its
// fade began left nothing to hear.
TEST(SessionLog, SleepTimersBecomeTheFadesThatWereHeard) {
    TSessionLog log;
    log.Begin("7", 7, {});
    // An end of -1 says that no timer runs; any other value is the frame at which the sound is to
    // be silent.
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
    // The first fade is cut at the frame of the change, but its ramp still aims at the old end, 10
    // * fade + fade / 4: what was heard up to the cut followed that slope. The new timer ends at
    // 20 * fade, so its fade begins one fade length earlier, at 19 * fade, and not where it was
    // set.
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
    // The fades the log makes must also satisfy the reader's rules on order and overlap, so the
    // record is sent through the text and compared.
    const TSessionReadResult read = ParseSessionRecord(SessionRecordText(r));
    ASSERT_TRUE(read.Record) << read.Error;
    ExpectSame(*read.Record, r);
}

}  // namespace

namespace {

// The settings are fixed, as the limit tests below count restarts and do not look at what was
// composed. The composition number has to be one that was passed to Composed before.
TSessionEvent RestartEvent(uint32_t composition, int64_t tick, int64_t frames) {
    return {TSessionEvent::TKind::Restart, composition, tick, frames, {{5, 3, 2}, 1}};
}

// SleepEnd is set by name because it is not among the members the braced events fill in.
TSessionEvent SleepEvent(int64_t frames, int64_t end) {
    TSessionEvent e;
    e.Kind = TSessionEvent::TKind::Sleep;
    e.Frames = frames;
    e.SleepEnd = end;
    return e;
}

}  // namespace

// A live session whose record reaches a limit keeps the record as it was just before the
// event that would pass it, says so once, and never writes a record the reader refuses.
TEST(SessionLog, ARecordAtALimitEndsJustBeforeAndSaysSoOnce) {
    struct TCase {
        const char* What;
        std::function<void(TSessionLog&, int64_t&)> UpToTheLimit;   // frames: where it is now
        // Returns the event without giving it to the log, so the test can call Take itself and
        // check the result. The log is passed in because a restart's composition has to be
        // announced first.
        std::function<TSessionEvent(TSessionLog&, int64_t)> OneMore;
        const char* Said;
    };
    const int64_t fade = kSleepFadeFrames;
    const TCase cases[] = {
        {"restarts",
         [](TSessionLog& log, int64_t& frames) {
             for (uint32_t i = 1; i <= kMaxRecordRestarts; ++i) {
                 log.Composed(i, {{5, 3, 2}, 1});
                 log.Take(RestartEvent(i, i, frames += 1000));
             }
         },
         [](TSessionLog& log, int64_t frames) {
             log.Composed(kMaxRecordRestarts + 1, {{5, 3, 2}, 1});
             return RestartEvent(kMaxRecordRestarts + 1, kMaxRecordRestarts + 1, frames + 5000);
         },
         "the record is full (at most 1000 restarts)"},
        {"superseded",
         [](TSessionLog& log, int64_t& frames) {
             // All but the last of these are replaced before a tick: 10001 are announced, one is
             // taken up, and 10000 are superseded, exactly the limit. The step beyond announces
             // two more and takes the second, which would make 10001.
             for (uint32_t i = 1; i <= kMaxRecordSuperseded + 1; ++i) log.Composed(i, {{1, 1, 1}, 1});
             log.Take(RestartEvent(kMaxRecordSuperseded + 1, 7, frames += 1000));
         },
         [](TSessionLog& log, int64_t frames) {
             log.Composed(kMaxRecordSuperseded + 2, {{1, 1, 1}, 1});
             log.Composed(kMaxRecordSuperseded + 3, {{1, 1, 1}, 1});
             return RestartEvent(kMaxRecordSuperseded + 3, 8, frames + 5000);
         },
         "the record is full (at most 10000 superseded compositions)"},
        {"fades",
         [fade](TSessionLog& log, int64_t& frames) {
             for (size_t i = 0; i < kMaxRecordFades; ++i) {
                 // The timer is set exactly one fade length ahead, so its fade begins at once and
                 // is over when the timer goes off. The next one starts at that same frame: fades
                 // may touch, since one ends before the frame where the other begins.
                 log.Take(SleepEvent(frames, frames + fade));
                 log.Take(SleepEvent(frames += fade, -1));
             }
         },
         [fade](TSessionLog&, int64_t frames) { return SleepEvent(frames + 5000, frames + 5000 + fade); },
         "the record is full (at most 1000 fades)"},
        {"gaps",
         [](TSessionLog& log, int64_t& frames) {
             for (size_t i = 0; i < kMaxRecordGaps; ++i) log.Take(GapEvent(frames += 1000, 0, 10, 0.5));
         },
         [](TSessionLog&, int64_t frames) { return GapEvent(frames + 5000, 0, 10, 0.5); },
         "the record is full (at most 10000 gaps)"},
    };
    const auto dir = std::filesystem::temp_directory_path() / ("flumbarra-full-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const TCase& c : cases) {
        const std::string path = (dir / "s.json").string();
        TSessionLog log;
        // The path makes the log write its record there on Update. The cases share the file, so
        // each one has to overwrite what the case before it left.
        log.Begin("7", 7, {}, path);
        int64_t frames = 0;
        c.UpToTheLimit(log, frames);
        frames += 10;   // skipped frames of the last gap, if any, are within
        log.Take({TSessionEvent::TKind::Frames, 0, 0, frames, {}});
        // Stays empty throughout. The events are handed to Take directly, and Update needs a ring
        // only to drain, so here it serves to write the file and to return what there is to say.
        TSessionEventRing ring;
        EXPECT_EQ(log.Update(ring, true), "") << c.What;
        // A copy, as Record gives a reference to a record that the following calls could change.
        const TSessionRecord before = log.Record();
        // A record with every place taken is not yet full; it becomes so only when an event comes
        // that no longer fits.
        EXPECT_FALSE(log.Full()) << c.What;
        EXPECT_TRUE(log.Take(c.OneMore(log, frames))) << c.What;
        // The frame count has to stop with the record. Were it still moving, the file would claim
        // 100000 frames of sound whose restarts, fades or gaps it does not hold. The message and
        // the text compared below both expect the old length.
        log.Take({TSessionEvent::TKind::Frames, 0, 0, frames + 100000, {}});   // the sound goes on
        EXPECT_TRUE(log.Full()) << c.What;
        const std::string said = log.Update(ring, true);
        EXPECT_NE(said.find(c.Said), std::string::npos) << c.What << ": " << said;
        EXPECT_NE(said.find("it ends at " + std::to_string(frames) + " frames"), std::string::npos) << said;
        EXPECT_EQ(log.Update(ring, true), "") << c.What << ": said once";
        const TSessionReadResult read = ReadSessionRecord(path);
        ASSERT_TRUE(read.Record) << c.What << ": " << read.Error;
        // Compared as text, so the file must equal the record from before the extra event in every
        // field, its length included.
        EXPECT_EQ(SessionRecordText(*read.Record), SessionRecordText(before)) << c.What;
    }
    std::filesystem::remove_all(dir);
}

// The window's thread may be busy for minutes (a dialog, a slow disk): a thread of the
// recorder's own empties the ring meanwhile, frame counts fold into their last one, and no
// event is lost however long the keeper takes nothing.
TEST(SessionEventBuffer, KeepsEveryEventThroughALongStallOfTheKeeper) {
    TSessionEventRing ring;
    TSessionEventBuffer held;
    // Done before the second thread starts, so that the buffer and the ring begin level and
    // nothing else touches them meanwhile.
    held.Clear(ring);
    std::atomic<bool> stop{false};
    std::thread drainer([&] {
        while (!stop.load()) {
            held.TakeFrom(ring);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // One more round after the flag is seen: events pushed between the last TakeFrom and the
        // setting of the flag would otherwise stay in the ring. The flag is set only after the
        // last push, so this round finds them all.
        held.TakeFrom(ring);
    });
    // An hour of fills (155,000, 150 times the ring) with a restart every 100 fills.
    constexpr int64_t kFills = 155'000;
    int64_t restarts = 0;
    for (int64_t fill = 1; fill <= kFills; ++fill) {
        // Every hundredth fill sends a restart in place of a frame count, 1550 in all. Restarts
        // must survive one by one, while the 99 counts between two of them may shrink to the last.
        TSessionEvent e = fill % 100 == 0 ? RestartEvent(static_cast<uint32_t>(++restarts), fill, fill * 1024)
                                          : TSessionEvent{TSessionEvent::TKind::Frames, 0, 0, fill * 1024, {}};
        while (!ring.Push(e)) std::this_thread::yield();   // a full ring waits here, not in the fill
    }
    stop = true;
    drainer.join();
    // Pushes that found the ring full were retried above; the buffer itself lost nothing.
    EXPECT_EQ(held.DroppedCount(), ring.DroppedCount());
    int64_t taken = 0, lastFrames = 0;
    for (TSessionEvent e; held.Pop(e);) {
        // Frames may jump, because folded counts are gone, but must not go back: a count folded
        // past a restart would show here as a step backwards.
        EXPECT_GE(e.Frames, lastFrames);
        lastFrames = e.Frames;
        taken += e.Kind == TSessionEvent::TKind::Restart;
    }
    EXPECT_EQ(taken, restarts);
    // Fill 155000 is divisible by 100, so the last event is a restart, and its frame count must be
    // the one that ends the sequence.
    EXPECT_EQ(lastFrames, kFills * 1024);
}
