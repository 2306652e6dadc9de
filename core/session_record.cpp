#include "session_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "output_target.h"
#include "seed_text.h"

#ifndef FLUMBARRA_VERSION
#define FLUMBARRA_VERSION "0.0.0"
#endif

namespace {

using TJson = nlohmann::ordered_json;

// Characters of `text` (UTF-8; a stray byte counts as one) up to `most`; true when it had more.
bool CutToChars(std::string_view& text, size_t most) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;   // inside a character
        if (chars++ == most) {
            text = text.substr(0, i);
            return true;
        }
    }
    return false;
}

// A text from the file, quoted as JSON writes it: control characters escaped, one line, at
// most kMaxQuotedChars characters of it and "…" after a cut.
std::string Quoted(std::string_view text) {
    const bool cut = CutToChars(text, kMaxQuotedChars);
    std::string quoted = TJson(std::string(text)).dump(-1, ' ', false, TJson::error_handler_t::replace);
    if (cut) quoted.insert(quoted.size() - 1, "\u2026");
    return quoted;
}

// The library's parse error without its tag, and the text it quotes from the file cut as Quoted
// cuts: "parse error at line 3, column 1: syntax error ...; last read: '...'", or "number
// overflow parsing '...'" (a number too large for a double, quoted whole however long).
std::string ParseErrorText(const std::string& what) {
    std::string text = what;
    const size_t tag = text.find("] ");
    if (tag != std::string::npos) text.erase(0, tag + 2);
    for (const std::string quote : {"last read: '", "overflow parsing '"}) {
        const size_t from = text.find(quote);
        if (from == std::string::npos) continue;
        const size_t begin = from + quote.size();
        size_t end = text.find("'; expected", begin);
        if (end == std::string::npos) end = text.rfind('\'');
        if (end != std::string::npos && end >= begin) {
            std::string_view token(text.data() + begin, end - begin);
            if (CutToChars(token, kMaxQuotedChars)) text.replace(begin, end - begin, std::string(token) + "\u2026");
        }
    }
    // The library shows control characters as <U+000A>; nothing else may break the line.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// The whole text, read once before anything is built: the limits of the header (nesting,
// texts, fields, lists, values in all), a field given twice, and a text that is not JSON.
// Stops at the first fault, so no list is built beyond its limit.
class TRecordShape : public nlohmann::json_sax<TJson> {
public:
    std::string Error;

    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(number_integer_t) override { return Value(); }
    bool number_unsigned(number_unsigned_t) override { return Value(); }
    bool number_float(number_float_t, const string_t&) override { return Value(); }
    bool string(string_t& text) override { return Text(text) && Value(); }
    bool binary(binary_t&) override { return Value(); }

    bool start_object(std::size_t) override {
        if (!Value(true) || !Open()) return false;
        Open_.push_back({true, {}, 0, ListLimit()});
        return true;
    }
    bool key(string_t& name) override {
        if (!Text(name)) return false;
        TOpen& object = Open_.back();
        for (const std::string& k : object.Keys)
            if (k == name) return Fail("field " + Quoted(name) + " is given twice");
        if (object.Keys.size() == kMaxRecordFields)
            return Fail("an object with more than " + std::to_string(kMaxRecordFields) + " fields");
        object.Keys.push_back(name);
        return true;
    }
    bool end_object() override {
        Open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!Value() || !Open()) return false;
        Open_.push_back({false, {}, 0, ListLimit()});
        return true;
    }
    bool end_array() override {
        Open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return Fail("not a session record: " + ParseErrorText(e.what()));
    }

private:
    struct TOpen {
        bool Object;
        std::vector<std::string> Keys;   // an object's, in order (at most kMaxRecordFields)
        size_t Items;                    // a list's so far
        size_t Limit;                    // a list's most
    };
    std::vector<TOpen> Open_;   // at most kMaxRecordDepth
    size_t Values = 0;
    size_t Superseded = 0;

    // Any record within the list limits has fewer: a restart is 8 values (its object, tick,
    // chorus, harmonics and their 3, superseded), a superseded 6, a fade 5, a gap 4.
    static constexpr size_t kMaxValues = 8 * kMaxRecordRestarts + 6 * kMaxRecordSuperseded + 5 * kMaxRecordFades +
                                         4 * kMaxRecordGaps + 64;

    bool Fail(std::string error) {
        Error = std::move(error);
        return false;
    }
    bool Text(const std::string& text) {
        if (text.size() <= kMaxRecordText) return true;
        return Fail("a text of more than " + std::to_string(kMaxRecordText) + " bytes: " + Quoted(text));
    }
    bool Open() {
        if (Open_.size() < static_cast<size_t>(kMaxRecordDepth)) return true;
        return Fail("not a session record (nested more than " + std::to_string(kMaxRecordDepth) + " deep)");
    }
    // The most items of a list opened now: by the field it is the value of.
    size_t ListLimit() const {
        if (Open_.empty() || !Open_.back().Object || Open_.back().Keys.empty()) return kMaxRecordOtherList;
        const std::string& field = Open_.back().Keys.back();
        if (field == "restarts") return kMaxRecordRestarts;
        if (field == "fades") return kMaxRecordFades;
        if (field == "gaps") return kMaxRecordGaps;
        if (field == "superseded") return kMaxRecordSuperseded;
        return kMaxRecordOtherList;
    }
    // A value begins: the document's first must be an object; counted in its list.
    bool Value(bool object = false) {
        if (++Values > kMaxValues)
            return Fail("not a session record (more than " + std::to_string(kMaxValues) + " values)");
        if (Open_.empty()) return object || Fail("not a session record (not a JSON object)");
        TOpen& in = Open_.back();
        if (in.Object) return true;
        const std::string field = Open_.size() >= 2 && !Open_[Open_.size() - 2].Keys.empty()
                                      ? Open_[Open_.size() - 2].Keys.back()
                                      : std::string();
        if (field == "superseded" && ++Superseded > kMaxRecordSuperseded)
            return Fail("more than " + std::to_string(kMaxRecordSuperseded) + " superseded compositions in all");
        if (++in.Items > in.Limit) {
            const std::string name = field.empty() ? std::string("a list") : "'" + field + "'";
            return Fail(name + " has more than " + std::to_string(in.Limit) + " items");
        }
        return true;
    }
};

// Each check returns an error (empty: fine) and fills its output only when fine.
std::string ReadInt(const TJson& object, const char* field, int64_t min, int64_t max, int64_t& out) {
    const auto it = object.find(field);
    if (it == object.end()) return std::string("missing field '") + field + "'";
    const TJson& value = *it;
    const std::string range = std::to_string(min) + ".." + std::to_string(max);
    if (!value.is_number_integer()) return std::string("'") + field + "' is not a whole number (" + range + ")";
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(max)) {
        return std::string("'") + field + "' " + std::to_string(value.get<uint64_t>()) + " is outside " + range;
    }
    const int64_t v = value.get<int64_t>();
    if (v < min || v > max) return std::string("'") + field + "' " + std::to_string(v) + " is outside " + range;
    out = v;
    return {};
}

std::string ReadString(const TJson& object, const char* field, std::string& out) {
    const auto it = object.find(field);
    if (it == object.end()) return std::string("missing field '") + field + "'";
    if (!it->is_string()) return std::string("'") + field + "' is not a text";
    out = it->get<std::string>();
    return {};
}

std::string UnknownField(const TJson& object, std::initializer_list<const char*> known) {
    for (const auto& [key, value] : object.items()) {
        bool found = false;
        for (const char* k : known) found = found || key == k;
        if (!found) return "unknown field " + Quoted(key);
    }
    return {};
}

// {"harmonics": [A, B, C], "chorus": N}, each within its bounds.
std::string ReadSettings(const TJson& object, TComposerSettings& out) {
    if (!object.is_object()) return "settings are not an object";
    if (auto e = UnknownField(object, {"harmonics", "chorus"}); !e.empty()) return e;
    const auto h = object.find("harmonics");
    if (h == object.end()) return "missing field 'harmonics'";
    if (!h->is_array() || h->size() != 3) return "'harmonics' is not a list of 3 whole numbers";
    TComposerSettings s;
    for (size_t i = 0; i < 3; ++i) {
        const TJson& v = (*h)[i];
        if (!v.is_number_integer() || v.get<int64_t>() < kMinHarmonics || v.get<int64_t>() > kMaxHarmonics ||
            (v.is_number_unsigned() && v.get<uint64_t>() > kMaxHarmonics)) {
            return "harmonics " + v.dump() + " is outside 1..11";
        }
        s.Harmonics[i] = static_cast<int32_t>(v.get<int64_t>());
    }
    int64_t chorus = 0;
    if (auto e = ReadInt(object, "chorus", kMinChorus, kMaxChorus, chorus); !e.empty()) return e;
    s.Chorus = static_cast<int32_t>(chorus);
    out = s;
    return {};
}

TJson SettingsJson(const TComposerSettings& s) {
    TJson j = TJson::object();
    j["harmonics"] = {s.Harmonics[0], s.Harmonics[1], s.Harmonics[2]};
    j["chorus"] = s.Chorus;
    return j;
}

// Reads the list `field`, every item of it an object with only the keys `known`, through
// readItem(item, number) (numbers from 1); an item's error starts with "<noun> <number>: ".
template <class ReadItem>
std::string ReadObjectList(const TJson& list, const char* field, const char* noun,
                           std::initializer_list<const char*> known, ReadItem&& readItem) {
    if (!list.is_array()) return std::string("'") + field + "' is not a list";
    size_t number = 0;
    for (const TJson& item : list) {
        ++number;
        const std::string where = std::string(noun) + " " + std::to_string(number) + ": ";
        if (!item.is_object()) return where + "not an object";
        if (auto e = UnknownField(item, known); !e.empty()) return where + e;
        if (auto e = readItem(item, number); !e.empty()) return where + e;
    }
    return {};
}

// [{"from": F, "until": U, "full": A, "silent": B}, ...]: the gain falls from 1 at frame A to 0
// at frame B, and holds over the frames F .. U-1 only. Fades out, in order, apart.
std::string ReadFades(const TJson& list, std::vector<TFadeSpan>& out) {
    return ReadObjectList(list, "fades", "fade", {"from", "until", "full", "silent"},
                          [&](const TJson& item, size_t number) -> std::string {
        TFadeSpan span;
        if (auto e = ReadInt(item, "from", 0, kMaxSessionFrames, span.From); !e.empty()) return e;
        if (auto e = ReadInt(item, "until", 0, kMaxSessionFrames, span.Until); !e.empty()) return e;
        if (auto e = ReadInt(item, "full", -kMaxSessionFrames, kMaxSessionFrames, span.Ramp.Full); !e.empty()) return e;
        if (auto e = ReadInt(item, "silent", 0, kMaxSessionFrames, span.Ramp.Zero); !e.empty()) return e;
        if (span.Until <= span.From) {
            return "'until' " + std::to_string(span.Until) + " is not after 'from' " + std::to_string(span.From);
        }
        if (span.Ramp.Zero <= span.Ramp.Full) {
            return "'silent' " + std::to_string(span.Ramp.Zero) + " is not after 'full' " +
                   std::to_string(span.Ramp.Full);
        }
        if (!out.empty() && span.From < out.back().Until) {
            return "starts at frame " + std::to_string(span.From) + ", before fade " + std::to_string(number - 1) +
                   " ends at " + std::to_string(out.back().Until);
        }
        out.push_back(span);
        return {};
    });
}

// Seconds of a gap: a number from 0 to the length of the longest record.
std::string ReadSeconds(const TJson& object, const char* field, double& out) {
    const auto it = object.find(field);
    if (it == object.end()) return std::string("missing field '") + field + "'";
    const double most = static_cast<double>(kMaxSessionFrames);
    if (!it->is_number() || !(it->get<double>() >= 0.0 && it->get<double>() <= most))
        return std::string("'") + field + "' is not a number of seconds from 0 to 10^12";
    out = it->get<double>();
    return {};
}

// [{"heard": N, "seconds": S, "skipped": K}, ...]: heard in order, within the record's frames.
std::string ReadGaps(const TJson& gaps, int64_t frames, std::vector<TSessionGap>& out) {
    int64_t skipped = 0;
    return ReadObjectList(gaps, "gaps", "gap", {"heard", "seconds", "skipped"},
                          [&](const TJson& item, size_t) -> std::string {
        TSessionGap gap;
        if (auto e = ReadInt(item, "heard", 0, kMaxSessionFrames, gap.Heard); !e.empty()) return e;
        if (!out.empty() && gap.Heard < out.back().Heard) {
            return "heard " + std::to_string(gap.Heard) + " comes before heard " + std::to_string(out.back().Heard) +
                   " of the gap before";
        }
        if (auto e = ReadSeconds(item, "seconds", gap.Seconds); !e.empty()) return e;
        if (auto e = ReadInt(item, "skipped", 0, kMaxSessionFrames, gap.Skipped); !e.empty()) return e;
        skipped += gap.Skipped;
        if (gap.Heard + skipped > frames) {
            return "heard " + std::to_string(gap.Heard) + " and " + std::to_string(skipped) +
                   " frames skipped pass the record's " + std::to_string(frames) + " frames";
        }
        out.push_back(gap);
        return {};
    });
}

// [{"tick": T, "harmonics": [...], "chorus": C, "superseded": [settings, ...]}, ...]: ticks rising.
std::string ReadRestarts(const TJson& restarts, std::vector<TRestartRequest>& out) {
    return ReadObjectList(restarts, "restarts", "restart", {"tick", "harmonics", "chorus", "superseded"},
                          [&](const TJson& item, size_t) -> std::string {
        TRestartRequest restart;
        if (auto e = ReadInt(item, "tick", 0, kMaxSessionTick, restart.Tick); !e.empty()) return e;
        if (!out.empty() && restart.Tick <= out.back().Tick) {
            return "tick " + std::to_string(restart.Tick) + " comes after tick " + std::to_string(out.back().Tick);
        }
        TJson settingsPart = TJson::object();
        for (const char* key : {"harmonics", "chorus"}) {
            if (item.contains(key)) settingsPart[key] = item[key];
        }
        if (auto e = ReadSettings(settingsPart, restart.Settings); !e.empty()) return e;
        if (const auto superseded = item.find("superseded"); superseded != item.end()) {
            if (!superseded->is_array()) return "'superseded' is not a list";
            for (const TJson& s : *superseded) {
                TComposerSettings settings;
                if (auto e = ReadSettings(s, settings); !e.empty()) return "superseded: " + e;
                restart.Superseded.push_back(settings);
            }
        }
        out.push_back(std::move(restart));
        return {};
    });
}

std::string ReadRecord(const TJson& doc, TSessionRecord& r) {
    if (!doc.is_object()) return "not a session record (not a JSON object)";
    int64_t version = 0;
    if (auto e = ReadInt(doc, "version", 0, std::numeric_limits<int32_t>::max(), version); !e.empty()) return e;
    if (version != kSessionFormatVersion) {
        return "record version " + std::to_string(version) + " is not supported (this program reads version " +
               std::to_string(kSessionFormatVersion) + ")";
    }
    r.Version = static_cast<int32_t>(version);
    if (auto e = UnknownField(doc, {"version", "program", "seed_text", "seed", "settings", "restarts", "fades", "frames", "gaps"});
        !e.empty()) {
        return e;
    }
    if (auto e = ReadString(doc, "program", r.Program); !e.empty()) return e;
    if (auto e = ReadString(doc, "seed_text", r.SeedText); !e.empty()) return e;
    int64_t seed = 0;
    if (auto e = ReadInt(doc, "seed", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), seed);
        !e.empty()) {
        return e;
    }
    r.Seed = static_cast<int32_t>(seed);
    if (ParseWholeNumber(r.SeedText) != r.Seed) {
        return "seed_text " + Quoted(r.SeedText) + " does not give seed " + std::to_string(r.Seed);
    }
    const auto settings = doc.find("settings");
    if (settings == doc.end()) return "missing field 'settings'";
    if (auto e = ReadSettings(*settings, r.Settings); !e.empty()) return "settings: " + e;

    const auto restarts = doc.find("restarts");
    if (restarts == doc.end()) return "missing field 'restarts'";
    if (auto e = ReadRestarts(*restarts, r.Restarts); !e.empty()) return e;
    if (const auto fades = doc.find("fades"); fades != doc.end()) {
        if (auto e = ReadFades(*fades, r.Fades); !e.empty()) return e;
    }
    if (auto e = ReadInt(doc, "frames", 0, kMaxSessionFrames, r.Frames); !e.empty()) return e;
    if (const auto gaps = doc.find("gaps"); gaps != doc.end())
        if (auto e = ReadGaps(*gaps, r.Frames, r.Gaps); !e.empty()) return e;
    return {};
}

}  // namespace

std::string SessionProgramName() { return "flumbarra " FLUMBARRA_VERSION; }

int64_t HeardFrames(const TSessionRecord& record) {
    int64_t frames = record.Frames;
    for (const TSessionGap& gap : record.Gaps) frames -= gap.Skipped;
    return frames;
}

std::string SessionRecordText(const TSessionRecord& r) {
    TJson doc = TJson::object();
    doc["version"] = r.Version;
    doc["program"] = r.Program;
    doc["seed_text"] = r.SeedText;
    doc["seed"] = r.Seed;
    doc["settings"] = SettingsJson(r.Settings);
    TJson restarts = TJson::array();
    for (const TRestartRequest& restart : r.Restarts) {
        TJson item = TJson::object();
        item["tick"] = restart.Tick;
        const TJson s = SettingsJson(restart.Settings);
        item["harmonics"] = s["harmonics"];
        item["chorus"] = s["chorus"];
        if (!restart.Superseded.empty()) {
            TJson superseded = TJson::array();
            for (const TComposerSettings& settings : restart.Superseded) superseded.push_back(SettingsJson(settings));
            item["superseded"] = std::move(superseded);
        }
        restarts.push_back(std::move(item));
    }
    doc["restarts"] = std::move(restarts);
    if (!r.Fades.empty()) {
        TJson fades = TJson::array();
        for (const TFadeSpan& span : r.Fades) {
            fades.push_back(TJson{{"from", span.From}, {"until", span.Until}, {"full", span.Ramp.Full}, {"silent", span.Ramp.Zero}});
        }
        doc["fades"] = std::move(fades);
    }
    doc["frames"] = r.Frames;
    // Only a record with gaps has the list: one without reads in any version of the program.
    if (!r.Gaps.empty()) {
        TJson gaps = TJson::array();
        for (const TSessionGap& gap : r.Gaps)
            gaps.push_back({{"heard", gap.Heard}, {"seconds", gap.Seconds}, {"skipped", gap.Skipped}});
        doc["gaps"] = std::move(gaps);
    }
    // A seed text typed as any bytes is kept as valid UTF-8 (bad bytes replaced).
    return doc.dump(2, ' ', false, TJson::error_handler_t::replace) + "\n";
}

std::string QuotedForError(std::string_view text) { return Quoted(text); }

TSessionReadResult ParseSessionRecord(std::string_view text) {
    TSessionReadResult result;
    if (text.size() > kMaxRecordBytes) {
        result.Error = "not a session record (larger than 16 MiB)";
        return result;
    }
    // The shape first, so the tree below is built only of a text within every limit.
    TRecordShape shape;
    if (!TJson::sax_parse(text.begin(), text.end(), &shape)) {
        result.Error = shape.Error.empty() ? "not a session record" : shape.Error;
        return result;
    }
    TJson doc;
    try {
        doc = TJson::parse(text.begin(), text.end());
    } catch (const TJson::exception& e) {
        result.Error = "not a session record: " + ParseErrorText(e.what());
        return result;
    }
    TSessionRecord record;
    result.Error = ReadRecord(doc, record);
    if (result.Error.empty()) result.Record = std::move(record);
    return result;
}

TSessionReadResult ReadSessionRecord(const std::string& path) {
    TSessionReadResult result;
    const std::string name = "'" + path + "'";
    // Without waiting: a FIFO with no writer, or a device, would otherwise hold the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        result.Error = "cannot open session record " + name + ": " + std::strerror(errno);
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result.Error = "session record " + name + " is not a regular file";
        ::close(fd);
        return result;
    }
    if (info.st_size > static_cast<off_t>(kMaxRecordBytes)) {
        result.Error = path + ": not a session record (larger than 16 MiB)";
        ::close(fd);
        return result;
    }
    // At most one block past the most accepted: a file grown since fstat is still refused.
    std::string text;
    text.reserve(static_cast<size_t>(info.st_size));
    char block[65536];
    while (text.size() <= kMaxRecordBytes) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.Error = "cannot read session record " + name + ": " + std::strerror(errno);
            ::close(fd);
            return result;
        }
        if (n == 0) break;
        text.append(block, static_cast<size_t>(n));
    }
    ::close(fd);
    result = ParseSessionRecord(text);
    if (!result.Record) result.Error = path + ": " + result.Error;
    return result;
}

std::string WriteFileAtomically(const std::string& path, std::string_view text) {
    return WriteWholeFile(path, text);
}

std::string WriteSessionRecord(const std::string& path, const TSessionRecord& record) {
    return WriteFileAtomically(path, SessionRecordText(record));
}
