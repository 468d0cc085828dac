/*
 * Runs the file helpers against real files and compares their results with exact paths, sizes and
 * error texts. Each test makes a temporary directory of its own, fills it through writeFile or
 * plain system calls, then asks the helpers about it. The one piece of state the tests could share
 * is the process's working directory, so those that change it do so through inDirectory, which
 * puts it back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/fileUtil.h"
#include "tempDir.h"

using uniString::utf8;

namespace {

// The stream is a temporary, so it is closed, and the content written out, by the end of the
// statement. Binary mode keeps the bytes as given.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Runs the body with the working directory changed, then restores it.
template <class F>
void inDirectory(const std::string& dir, F body) {
    const std::string saved = currentDirectory();
    // A failed ASSERT only returns from this function: the body is then skipped, but the calling
    // test goes on. Likewise, an ASSERT that fails inside the body ends just the body, and the
    // directory is still restored.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    body();
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

// Takes a copy, so that a comparison need not depend on the order in which matches are found.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(FileUtil, GlobFilesResolvesPatternsAgainstBaseDirectory) {
    tempDir t;
    ASSERT_EQ(mkdir((t / "etc").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((t / "etc/extra").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((t / "other").c_str(), 0700), 0);
    writeFile(t / "etc/a.conf", "");
    writeFile(t / "etc/extra/b.conf", "");
    writeFile(t / "etc/extra/c.conf", "");
    writeFile(t / "other/d.conf", "");
    writeFile(t / "top.conf", "");
    const std::string base = t / "etc/";

    struct Case {
        const char* name;
        std::string pattern, baseDir;
        std::vector<std::string> expected;
    } cases[] = {
        {"relative to base", "extra/*.conf", base, {t / "etc/extra/b.conf", t / "etc/extra/c.conf"}},
        {"absolute ignores base", t / "other/*.conf", base, {t / "other/d.conf"}},
        {"no match", "*.nothing", base, {}},
        {"empty pattern", "", base, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sorted(globFiles(c.pattern, c.baseDir)), c.expected) << c.name;

    inDirectory(t / "etc", [&] {
        // Without a base the search is "./"; "../" stays relative to the
        // working directory, not to the base.
        EXPECT_EQ(globFiles("*.conf", ""), std::vector<std::string>{"./a.conf"});
        EXPECT_EQ(globFiles("../top.conf", base), std::vector<std::string>{"../top.conf"});
    });
}

TEST(FileUtil, GlobExists) {
    tempDir t;
    writeFile(t / "one.ini", "x");
    EXPECT_TRUE(globExists(t / "one.ini"));
    EXPECT_TRUE(globExists(t / "*.ini"));
    EXPECT_FALSE(globExists(t / "*.conf"));
}

TEST(FileUtil, CurrentDirectoryEndsInOneSlash) {
    tempDir t;
    // The root already ends in its slash, so the result must be "/" and not "//".
    inDirectory("/", [] { EXPECT_EQ(currentDirectory(), "/"); });
    // The temporary path may lead through a symbolic link, while the system reports the working
    // directory resolved; hence the canonical form is expected.
    const std::string real = std::filesystem::canonical(t.path()).string();
    inDirectory(t.path(), [&] { EXPECT_EQ(currentDirectory(), real + "/"); });
}

TEST(FileUtil, ConvertBackslashes) {
    struct Case {
        const char* in;
        const char* out;
        bool changed;
    } cases[] = {
        {"C:\\radio\\logs\\a.log", "C:/radio/logs/a.log", true},
        {"/var/log/a.log", "/var/log/a.log", false},
        {"", "", false},
        {"\\\\", "//", true},
    };
    // The text is converted in place, and the result tells whether anything was replaced. Slashes
    // are not merged: two backslashes become two slashes.
    for (const auto& c : cases) {
        utf8 s(c.in);
        EXPECT_EQ(convertBackslashes(s), c.changed) << c.in;
        EXPECT_EQ(s, utf8(c.out)) << c.in;
    }
}

TEST(FileUtil, TypeAndSizeTests) {
    tempDir t;
    writeFile(t / "f", "12345");
    EXPECT_TRUE(isFile(t / "f"));
    EXPECT_FALSE(isFile(t.path()));
    EXPECT_FALSE(isFile(t / "missing"));
    // A device counts as a file here, though a directory does not; isFile is thus wider than
    // "regular file".
    EXPECT_TRUE(isFile("/dev/null"));
    EXPECT_TRUE(fileExists(t.path()));
    EXPECT_FALSE(fileExists(t / "missing"));
    EXPECT_EQ(fileSize(t / "f"), 5);
    // A missing file gives 0, the same as an empty one, so the size alone does not prove that a
    // file exists.
    EXPECT_EQ(fileSize(t / "missing"), 0);
}

TEST(FileUtil, FileSizeBeyondTwoGigabytes) {
    tempDir t;
    const int fd = open((t / "big").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 3221225479 bytes, above the signed 32-bit limit of 2147483647; a size cut to 32 bits would
    // come out negative. The LL keeps the product itself from overflowing int.
    const off_t size = 3LL * 1024 * 1024 * 1024 + 7;  // sparse, costs no disk
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    EXPECT_EQ(fileSize(t / "big"), static_cast<int64_t>(size));
}

TEST(FileUtil, ReadFile) {
    tempDir t;
    // The length is needed because the literal holds a NUL: without it the string would end after
    // "a". The six bytes also include a CR LF pair that must come back unchanged.
    const std::string content("a\0b\r\nc", 6);
    writeFile(t / "r", content);
    EXPECT_EQ(readFile(t / "r"), content);
    try {
        readFile("");
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "File name is empty");
    }
    try {
        readFile(t / "missing");
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open " + (t / "missing"));
    }
}

TEST(FileUtil, OpenAndUnlink) {
    tempDir t;
    FILE* f = openFile(t / "o", "wb");
    ASSERT_NE(f, nullptr);
    fputs("x", f);
    fclose(f);
    EXPECT_EQ(openFile(t / "nodir/o", "rb"), nullptr);
    EXPECT_EQ(unlinkFile(t / "o"), 0);
    EXPECT_EQ(unlinkFile(t / "o"), -1);
}

TEST(FileUtil, OpenRegularFileRefusesWhatIsNoRegularFileWithoutWaiting) {
    tempDir t;
    writeFile(t / "list", "1.2.3.4\n");
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);  // no writer: a plain open would wait for one
    ASSERT_EQ(mkdir((t / "folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink((t / "fifo").c_str(), (t / "link").c_str()), 0);
    struct Case {
        const char* name;
        bool opens;
        bool notRegular;
    } cases[] = {
        {"list", true, false}, {"fifo", false, true}, {"folder", false, true},
        {"link", false, true}, {"missing", false, false},
    };
    for (const auto& c : cases) {
        // Starts as true, so the function has to clear it for "list" and for "missing"; a flag
        // left untouched would fail those rows.
        bool notRegular = true;
        const int fd = openRegularFile(t / c.name, notRegular);
        EXPECT_EQ(fd >= 0, c.opens) << c.name;
        EXPECT_EQ(notRegular, c.notRegular) << c.name;
        if (fd < 0) continue;
        char buf[16] = {0};
        EXPECT_EQ(::read(fd, buf, sizeof buf), 8) << c.name;
        ::close(fd);
    }
}
