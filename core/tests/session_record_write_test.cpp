// Session records are written as every file of the programs is (the output-path module): the
// window's and the player's records alike go through WriteSessionRecord.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "session_record.h"

namespace {

std::string Content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A link planted at the record's old temporary name leads nowhere; a device stays a device.
TEST(SessionRecordWrite, APlantedLinkStaysAsItWasAndADeviceStaysADevice) {
    const auto dir = std::filesystem::temp_directory_path() / ("flumbarra-record-write-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "victim.txt") << "untouched";
    std::filesystem::create_symlink(dir / "victim.txt", dir / "s.json.tmp");
    TSessionRecord record;
    record.Program = SessionProgramName();
    record.SeedText = "7";
    record.Seed = 7;
    ASSERT_EQ(WriteSessionRecord((dir / "s.json").string(), record), "");
    EXPECT_EQ(Content(dir / "victim.txt"), "untouched");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "s.json.tmp"));
    const TSessionReadResult read = ReadSessionRecord((dir / "s.json").string());
    ASSERT_TRUE(read.Record) << read.Error;
    EXPECT_EQ(read.Record->Seed, 7);
    if (::geteuid() == 0) {   // a private copy of /dev/null
        const std::string null = (dir / "null").string();
        ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        ASSERT_EQ(WriteSessionRecord(null, record), "");
        struct stat st {};
        ASSERT_EQ(::lstat(null.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_FALSE(std::filesystem::exists(null + ".tmp"));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
