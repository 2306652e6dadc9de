// The output-path module on its own: the whole-file writer every program uses for records and
// pictures, against planted links, shared folders, devices and missing folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "output_target.h"

namespace {

namespace fs = std::filesystem;

class OutputPath : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("flumbarra-output-path-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(Victim(), std::ios::binary) << kVictim;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::string Victim() const { return Path("victim.txt"); }
    static std::string Content(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::vector<std::string> Listing(const std::string& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    static constexpr const char* kVictim = "a file nobody asked to write";
    fs::path dir_;
};

// A link planted at the name a temporary file once had, with either kind of temporary file:
// the bytes take the path, the link and the file it points to stay as they were, nothing else
// is left in the folder.
TEST_F(OutputPath, APlantedLinkIsNeverWrittenThrough) {
    for (TTemporaryFile kind : {TTemporaryFile::UnnamedWherePossible, TTemporaryFile::Named}) {
        for (const std::string planted : {"out.json.tmp", "out.json~", ".out.json"}) {
            fs::remove(Path("out.json"));
            fs::create_symlink(Victim(), Path(planted));
            std::string error;
            const auto target = TOutputTarget::Open(Path("out.json"), false, error, kind);
            ASSERT_TRUE(target) << error;
            if (kind == TTemporaryFile::Named) {
                // The temporary file is a fresh regular file of the user's alone, never a link.
                for (const std::string& name : Listing(dir_)) {
                    if (name.rfind(".flumbarra-", 0) != 0) continue;
                    struct stat st {};
                    ASSERT_EQ(::lstat(Path(name).c_str(), &st), 0);
                    EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600) << name;
                }
            }
            ASSERT_EQ(WriteWholeFile(*target, "{\"new\": true}\n"), "");
            EXPECT_EQ(Content(Path("out.json")), "{\"new\": true}\n");
            EXPECT_EQ(Content(Victim()), kVictim) << planted;
            EXPECT_EQ(fs::read_symlink(Path(planted)), Victim());
            EXPECT_EQ(Listing(dir_).size(), 3u) << planted;   // out.json, the link, the victim
            fs::remove(Path(planted));
        }
    }
}

// What the whole-file writer refuses or fails at, in one line naming the path and the reason;
// nothing is left behind and nothing is replaced.
TEST_F(OutputPath, RefusalsAndFailuresNameThePathAndTheReason) {
    fs::create_directory(Path("folder"));
    std::ofstream(Path("kept"), std::ios::binary) << "kept";
    fs::permissions(Path("kept"), fs::perms(0444));
    struct TCase {
        std::string Path, Reason;
    };
    std::vector<TCase> cases = {
        {Path("folder"), "it is a directory"},
        {Path("kept"), "write-protected"},
        {Path("no/such/out"), "No such file or directory"},
        {"-", "a file name is needed here"},
        {"", "no file name given"},
    };
    if (::geteuid() == 0) {
        // A private copy of /dev/full: written straight to, so the device's own reason comes back.
        ASSERT_EQ(::mknod(Path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
        cases.push_back({Path("full"), "No space left on device"});
        // A folder like /tmp and a link in it planted by another user: not followed.
        fs::create_directory(Path("shared"));
        fs::permissions(Path("shared"), fs::perms(01777));
        fs::create_symlink(Victim(), Path("shared/out"));
        ASSERT_EQ(::lchown(Path("shared/out").c_str(), 4321, 4321), 0);
        cases.push_back({Path("shared/out"), "Permission denied"});
        // Another user's file there, here a second name of the victim (a hard link): not written.
        fs::create_hard_link(Victim(), Path("shared/linked"));
        ASSERT_EQ(::chown(Path("shared/linked").c_str(), 4321, 4321), 0);
        cases.push_back({Path("shared/linked"), "Permission denied"});
        ASSERT_EQ(::mkfifo(Path("shared/fifo").c_str(), 0666), 0);
        ASSERT_EQ(::chown(Path("shared/fifo").c_str(), 4321, 4321), 0);
        cases.push_back({Path("shared/fifo"), "Permission denied"});
    }
    const auto before = Listing(dir_);
    for (const TCase& c : cases) {
        const std::string error = WriteWholeFile(c.Path, "bytes");
        EXPECT_EQ(error.rfind("cannot write '" + c.Path + "': ", 0), 0u) << error;
        EXPECT_NE(error.find(c.Reason), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    EXPECT_EQ(Listing(dir_), before);
    EXPECT_EQ(Content(Path("kept")), "kept");
    EXPECT_EQ(Content(Victim()), kVictim);
    if (::geteuid() == 0) {
        struct stat st {};
        ASSERT_EQ(::lstat(Path("full").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(Listing(Path("shared")), (std::vector<std::string>{"fifo", "linked", "out"}));
    }
}

// The user's own link is followed as -o follows it: the file it points to gets the bytes and the
// link stays a link, even in a shared folder.
TEST_F(OutputPath, TheUsersOwnLinkIsFollowed) {
    fs::create_directory(Path("shared"));
    fs::permissions(Path("shared"), fs::perms(01777));
    std::ofstream(Path("real"), std::ios::binary) << "old";
    for (const std::string& link : {Path("link"), Path("shared/link")}) {
        fs::create_symlink(Path("real"), link);
        ASSERT_EQ(WriteWholeFile(link, link), "");
        EXPECT_EQ(Content(Path("real")), link);
        EXPECT_EQ(fs::read_symlink(link), Path("real"));
    }
}

}  // namespace
