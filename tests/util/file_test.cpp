/*
 * Tests the file helpers: the check that refuses a name holding a ".." component, the readers that
 * allocate a terminated buffer from a path, a FILE or a callback stream, and the writers that
 * replace a file by way of a temporary file and a rename. FileFixture makes a fresh folder under
 * /tmp for each test, writes input files there and deletes them at teardown. Its LogCapture base
 * collects log lines, and the tests match those lines against exact error texts and against the
 * reader's size trace. WriteFixture also checks that no temporary file is left behind. A step hook
 * injects an errno at one write step, and a forked child runs under a file-size limit.
 */
#include "util/zws_file.h"

#include "tests/support/zws_log_capture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using zw_test::LogCapture;

struct FileFixture : LogCapture {
    void SetUp() override
    {
        LogCapture::SetUp();
        // mkdtemp replaces the XXXXXX in place, so after the call pattern holds the new folder's
        // path.
        char pattern[] = "/tmp/zw_util_file_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        // Only the paths listed in created are unlinked, so rmdir fails if a test leaves any other
        // entry in the folder.
        for (const std::string &path : created)
            ::unlink(path.c_str());
        ::rmdir(dir.c_str());
        LogCapture::TearDown();
    }
    // The path is recorded even when fopen fails; EXPECT_NE reports the failure but lets the test
    // go on.
    std::string write_file(const std::string &name, const std::string &content)
    {
        const std::string path = dir + "/" + name;
        FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        created.push_back(path);
        return path;
    }
    // Buffer sizes the reader announced on its "Before:" trace lines.
    static std::vector<int> traced_sizes()
    {
        std::vector<int> sizes;
        for (const std::string &line : lines()) {
            // The 14 skipped characters are the length of "Before: size: ", so atoi reads the
            // number that follows it.
            const size_t at = line.find("Before: size: ");
            if (at != std::string::npos)
                sizes.push_back(std::atoi(line.c_str() + at + 14));
        }
        return sizes;
    }
    std::string dir;
    std::vector<std::string> created;
};

// A ".." that makes up a whole component, at the start, between slashes or at the end, gives 22
// and one error line; dots inside a longer component, an empty name and an absolute path give 0
// and no error.
TEST(FileNameSafety, DotDotAsAWholeComponentIsUnsafe)
{
    struct Case {
        const char *name;
        int status;
    };
    const Case cases[] = {
        {"..", 22},       {"../a", 22},    {"a/..", 22},   {"a/../b", 22}, {"a/b/c/..", 22},
        {"ok/../..", 22}, {"x/a../..", 22}, {"a..", 0},     {"..a", 0},     {"a/...", 0},
        {"a/..b", 0},     {"...", 0},      {"a..b/c", 0},  {"", 0},        {"/abs/path.hex", 0},
        {"....", 0},      {"./x", 0},
    };
    // This test has no fixture, so a local capture collects the log; clearing it before each case
    // leaves only that case's line in errors().
    zw_test::log_capture capture;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        EXPECT_EQ(zws_file_name_is_safe(c.name), c.status);
        const auto errors = LogCapture::errors();
        if (c.status) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], std::string("File name '") + c.name + "' is unsafe");
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
}

TEST_F(FileFixture, EmptyFileGivesOnlyTheTerminator)
{
    const std::string path = write_file("empty", "");
    // The located style turns on the reader's trace lines, which traced_sizes parses.
    zws_log_set_style(zws_log_style::located);
    char *dest = nullptr;
    int length = -1;
    ASSERT_EQ(zws_read_from_file_path_with_dest_alloc(path.c_str(), &dest, &length, 0), 0);
    EXPECT_EQ(length, 0);
    ASSERT_NE(dest, nullptr);
    EXPECT_EQ(dest[0], '\0');
    EXPECT_EQ(traced_sizes(), std::vector<int>{1}); // file size + 1
    zws_read_dest_free(dest);
}

TEST_F(FileFixture, StreamGrowsOneBlockAtATime)
{
    std::string content;
    for (int i = 0; i < 300; i++)
        content += static_cast<char>(i % 251); // includes NUL bytes
    const std::string path = write_file("three_hundred", content);
    FILE *file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    zws_log_set_style(zws_log_style::located);
    char *dest = nullptr;
    int length = 0;
    ASSERT_EQ(zws_read_from_FILE_with_dest_alloc(file, &dest, &length, 0), 0);
    std::fclose(file);
    EXPECT_EQ(length, 300);
    EXPECT_EQ(std::string(dest, 300), content);
    EXPECT_EQ(dest[300], '\0');
    // A hint of 0 starts the buffer at 128 bytes and each growth adds 128: 128 bytes fill, 256
    // fill, and 384 holds all 300 bytes plus the terminator.
    EXPECT_EQ(traced_sizes(), (std::vector<int>{128, 256, 384}));
    bool final_line = false;
    for (const std::string &line : lines())
        final_line |= line.find("Final : size: 384 read: 300 bytes: 44\n") != std::string::npos;
    EXPECT_TRUE(final_line);
    zws_read_dest_free(dest);
}

TEST_F(FileFixture, PlainStyleWritesNoTraceAndPathReadsWholeFile)
{
    const std::string content(1000, 'z');
    const std::string path = write_file("plain", content);
    // The hints fall below, at and above the 1000-byte size, and each must still give the whole
    // file.
    for (int hint : {0, 7, 1000, 1001}) {
        SCOPED_TRACE(hint);
        char *dest = nullptr;
        int length = 0;
        ASSERT_EQ(zws_read_from_file_path_with_dest_alloc(path.c_str(), &dest, &length, hint), 0);
        EXPECT_EQ(length, 1000);
        EXPECT_EQ(std::string(dest), content);
        zws_read_dest_free(dest);
    }
    // Without the located style the reader writes no trace at all.
    EXPECT_TRUE(lines().empty());
}

TEST_F(FileFixture, MissingFileAndUnreadableStream)
{
    // These sentinels show that a failing read leaves both outputs exactly as they were.
    char *dest = reinterpret_cast<char *>(0x1);
    int length = 42;
    const std::string missing = dir + "/missing";
    EXPECT_EQ(zws_read_from_file_path_with_dest_alloc(missing.c_str(), &dest, &length, 0), 22);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0], "Failed to open file '" + missing + "' to read: " + std::strerror(ENOENT));

    // A directory opens but cannot be read: the reader's own error path.
    clear();
    // On Linux a directory opens for reading, but the read itself fails with EISDIR.
    FILE *directory = std::fopen(dir.c_str(), "rb");
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(zws_read_from_FILE_with_dest_alloc(directory, &dest, &length, 0), 22);
    std::fclose(directory);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0], std::string("Failed to read file: ") + std::strerror(EISDIR));
    EXPECT_EQ(dest, reinterpret_cast<char *>(0x1));
    EXPECT_EQ(length, 42);
}

TEST_F(FileFixture, UnseekableFileIsRefusedAfterOneLinePerSeek)
{
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    created.push_back(fifo);
    // Opening a FIFO for reading blocks until a writer opens it, so this thread opens it and
    // closes it again.
    std::thread writer([&] {
        // Only opens: the reader needs a writer to get past its open, and a
        // write after the reader has closed would raise SIGPIPE.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0)
            ::close(fd);
    });
    char *dest = nullptr;
    int length = 0;
    EXPECT_EQ(zws_read_from_file_path_with_dest_alloc(fifo.c_str(), &dest, &length, 0), 22);
    writer.join();
    const std::string illegal = std::strerror(ESPIPE);
    // The seek to the end fails with ESPIPE, and the seek back to the top that follows fails too,
    // so two lines are logged.
    ASSERT_EQ(errors().size(), 2u);
    EXPECT_EQ(errors()[0], "Failed to seek file '" + fifo + "' to the end: " + illegal);
    EXPECT_EQ(errors()[1], "Failed to seek file '" + fifo + "' back to the top: " + illegal);
}

TEST_F(FileFixture, FileTooLargeForAnIntIsRefusedBeforeReading)
{
    // A sparse file: its size costs no disk and no read happens.
    const std::string path = write_file("huge", "");
    // With INT_MAX bytes, the size plus one byte for the terminator no longer fits in an int, so
    // the reader stops at the allocation step.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(INT_MAX)), 0);
    char *dest = nullptr;
    int length = 0;
    EXPECT_EQ(zws_read_from_file_path_with_dest_alloc(path.c_str(), &dest, &length, 0), 22);
    EXPECT_EQ(dest, nullptr);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0], "Failed to allocate memory");
}

// A stream that hands out its bytes in a fixed pattern of chunk sizes, to
// drive the reader's loop through short reads, errors and the end.
struct ScriptedStream {
    std::string bytes;
    std::vector<size_t> chunks; // bytes per call; past the list: the rest
    bool fail_at_end = false;
    size_t at = 0;
    size_t call = 0;
    bool error = false;
    bool eof = false;

    // Scripted calls return chunks[call] bytes, and later calls return as many as asked, always
    // clamped to size and to what is left. End or error is set only once every byte is out, the
    // call was short and the script is used up. With chunks {3, 0, 10, 0}, the calls return 3, 0,
    // 10 and 0 without ending the stream, then the rest.
    static size_t read(void *context, char *buffer, size_t size)
    {
        auto *s = static_cast<ScriptedStream *>(context);
        size_t want = s->call < s->chunks.size() ? s->chunks[s->call] : size;
        s->call++;
        want = std::min({want, size, s->bytes.size() - s->at});
        std::memcpy(buffer, s->bytes.data() + s->at, want);
        s->at += want;
        if (s->at == s->bytes.size() && want < size && s->call > s->chunks.size()) {
            if (s->fail_at_end) {
                s->error = true;
                // errno is set so that the reader's error line carries strerror(EIO).
                errno = EIO;
            } else {
                s->eof = true;
            }
        }
        return want;
    }
    static int error_of(void *context) { return static_cast<ScriptedStream *>(context)->error; }
    static int eof_of(void *context) { return static_cast<ScriptedStream *>(context)->eof; }
    // The reader holds a pointer to this stream, which must outlive every read made through it.
    zws_stream_reader_t reader() { return {this, read, error_of, eof_of}; }
};

TEST_F(FileFixture, ShortReadsWithoutEndContinueAndErrorsFreeTheBuffer)
{
    ScriptedStream stream;
    stream.bytes = std::string(50, 'a') + std::string(50, 'b');
    stream.chunks = {3, 0, 10, 0}; // short reads that are neither error nor end
    const zws_stream_reader_t reader = stream.reader();
    char *dest = nullptr;
    int length = 0;
    // With a hint of 16 the buffer must grow past its first size, and the zero-length reads must
    // not stop the loop.
    ASSERT_EQ(zws_read_from_stream_with_dest_alloc(&reader, &dest, &length, 16), 0);
    EXPECT_EQ(length, 100);
    EXPECT_EQ(std::string(dest), stream.bytes);
    zws_read_dest_free(dest);

    ScriptedStream failing;
    failing.bytes = std::string(40, 'c');
    failing.fail_at_end = true;
    const zws_stream_reader_t failing_reader = failing.reader();
    dest = nullptr;
    // All 40 bytes come out before the error, yet the buffer is freed and dest stays null; the
    // negative hint still reaches that error path.
    EXPECT_EQ(zws_read_from_stream_with_dest_alloc(&failing_reader, &dest, &length, -4), 22);
    EXPECT_EQ(dest, nullptr);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0], std::string("Failed to read file: ") + std::strerror(EIO));
}

// Writing: real files in the fixture's folder; after every call the folder
// must hold exactly the files the test made (no temporary file left over).
struct WriteFixture : FileFixture {
    void TearDown() override
    {
        std::error_code ignored;
        // remove_all clears anything a test left, links and subfolders included; the base TearDown
        // then finds nothing left to unlink or remove.
        std::filesystem::remove_all(dir, ignored); // links and subfolders too
        FileFixture::TearDown();
    }
    std::string path_of(const std::string &name) const { return dir + "/" + name; }
    std::string read_back(const std::string &path)
    {
        char *dest = nullptr;
        int length = 0;
        EXPECT_EQ(zws_read_from_file_path_with_dest_alloc(path.c_str(), &dest, &length, 0), 0) << path;
        // The copy uses length rather than strlen, so NUL bytes in the pattern survive.
        std::string content = dest ? std::string(dest, static_cast<size_t>(length)) : std::string();
        zws_read_dest_free(dest);
        return content;
    }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static mode_t mode_of(const std::string &path)
    {
        struct stat st{};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
        return st.st_mode & 07777;
    }
    static std::string pattern(size_t size, char seed)
    {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; i++)
            bytes[i] = static_cast<char>(seed + i % 97); // NUL bytes where seed + i wraps
        return bytes;
    }
};

TEST_F(WriteFixture, StreamWriteFailsOnAnyShortCount)
{
    const std::string path = path_of("stream");
    FILE *out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    // The explicit length of 11 keeps the embedded NUL and "world".
    const std::string bytes("hello\0world", 11);
    EXPECT_EQ(zws_write_to_FILE(out, bytes.data(), bytes.size()), 0);
    std::fclose(out);
    EXPECT_EQ(read_back(path), bytes);
    EXPECT_TRUE(lines().empty());

    FILE *read_only = std::fopen(path.c_str(), "rb");
    ASSERT_NE(read_only, nullptr);
    // A zero-byte write succeeds even on a read-only stream and logs nothing.
    EXPECT_EQ(zws_write_to_FILE(read_only, bytes.data(), 0), 0); // nothing to write
    EXPECT_TRUE(errors().empty());
    // Writing to a stream opened only for reading fails with EBADF.
    EXPECT_EQ(zws_write_to_FILE(read_only, bytes.data(), bytes.size()), 22);
    std::fclose(read_only);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0], std::string("Failed to write file: ") + std::strerror(EBADF));

    clear();
    FILE *full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // Without buffering, the ENOSPC from /dev/full shows up inside this call instead of at fclose.
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(zws_write_to_FILE(full, bytes.data(), bytes.size()), 22);
    std::fclose(full);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0], std::string("Failed to write file: ") + std::strerror(ENOSPC));
}

TEST_F(WriteFixture, NewFileThenReplacementWithShorterContent)
{
    const std::string path = path_of("zip_server.txt");
    // The file goes from 10000 bytes to 15 to 0, so each read_back proves that the old tail was
    // cut off.
    const std::string large = pattern(10000, 'a'); // more than one stdio buffer
    ASSERT_EQ(zws_write_to_file_path(path.c_str(), large.data(), large.size()), 0);
    EXPECT_EQ(read_back(path), large);
    EXPECT_EQ(entries(), std::vector<std::string>{"zip_server.txt"});

    // Replacing must not leave the old tail behind the new content.
    const std::string small = "10.0.0.1|41230\n";
    ASSERT_EQ(zws_write_to_file_path(path.c_str(), small.data(), small.size()), 0);
    EXPECT_EQ(read_back(path), small);
    ASSERT_EQ(zws_write_to_file_path(path.c_str(), "", 0), 0);
    EXPECT_EQ(read_back(path), "");
    EXPECT_EQ(entries(), std::vector<std::string>{"zip_server.txt"});
    EXPECT_TRUE(lines().empty());
}

TEST_F(WriteFixture, NewFileFollowsTheUmaskAndReplacementKeepsTheMode)
{
    // umask returns the previous mask, which is restored after both loops.
    const mode_t saved_umask = ::umask(022);
    for (mode_t mask : {0022, 0077, 0000, 0027}) {
        SCOPED_TRACE(mask);
        ::umask(mask);
        const std::string path = path_of("new" + std::to_string(mask));
        ASSERT_EQ(zws_write_to_file_path(path.c_str(), "x", 1), 0);
        // For a mask of 0077, a new file gets 0644 & ~0077 = 0600.
        EXPECT_EQ(mode_of(path), 0644 & ~mask);
    }
    // The old file's mode holds whatever the umask, wider or narrower.
    ::umask(077);
    for (mode_t mode : {0600, 0640, 0755, 0604, 0666, 0400}) {
        SCOPED_TRACE(mode);
        const std::string path = write_file("kept" + std::to_string(mode), "old");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(zws_write_to_file_path(path.c_str(), "new", 3), 0);
        EXPECT_EQ(mode_of(path), mode);
        EXPECT_EQ(read_back(path), "new");
    }
    ::umask(saved_umask);
    // Ten entries: four new files from the first loop and six kept files from the second.
    EXPECT_EQ(entries().size(), 10u);
    EXPECT_TRUE(lines().empty());
}

// Writing through a symbolic link leaves the link in place and puts the new content and the kept
// 0600 mode on its target.
TEST_F(WriteFixture, LinkIsWrittenThrough)
{
    const std::string real = write_file("real", "old");
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    const std::string link = path_of("link");
    ASSERT_EQ(::symlink("real", link.c_str()), 0);
    ASSERT_EQ(zws_write_to_file_path(link.c_str(), "new", 3), 0);
    struct stat st{};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_back(real), "new");
    EXPECT_EQ(mode_of(real), 0600u);
    EXPECT_EQ(entries(), (std::vector<std::string>{"link", "real"}));
}

TEST_F(WriteFixture, FailedOpenOrRenameKeepsWhatWasThere)
{
    const std::string old = write_file("old", "old content");

    const std::string nowhere = path_of("no/such/file");
    // The missing folders make the open of the temporary file fail with ENOENT.
    EXPECT_EQ(zws_write_to_file_path(nowhere.c_str(), "x", 1), 22);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0], "Failed to open file '" + nowhere + "' to write: " + std::strerror(ENOENT));

    // A folder in the target's place: everything works up to the rename.
    clear();
    const std::string folder = path_of("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(zws_write_to_file_path(folder.c_str(), "x", 1), 22);
    ASSERT_EQ(errors().size(), 1u);
    const std::string line = errors()[0];
    // rfind at position 0 tests for a prefix; the part after ".tmp." varies, so only the start and
    // the tail of the line are compared.
    EXPECT_EQ(line.rfind("Failed to rename file '" + folder + ".tmp.", 0), 0u) << line;
    const std::string tail = "' to '" + folder + "': " + std::strerror(EISDIR);
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    // The failed rename leaves the folder where it was.
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    EXPECT_EQ(read_back(old), "old content");
    EXPECT_EQ(entries(), (std::vector<std::string>{"folder", "old"}));
}

// A file-size limit makes the write itself fail (large content, written
// straight through) or only the flush (small content, held in the stdio
// buffer). The limit is set in a child so the test process keeps its own.
TEST_F(WriteFixture, FailedWriteOrFlushKeepsTheOldFile)
{
    const std::string path = write_file("target", "old content");
    struct Case {
        size_t length;
        std::string error;
    };
    const std::string too_large = std::strerror(EFBIG);
    const Case cases[] = {
        {100000, "Failed to write file: " + too_large},
        {1000, "Failed to fflush file '" + path + "': " + too_large},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        // The child's log lines live in its own memory, so the pipe carries its return code and
        // error lines back to the parent.
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            // With SIGXFSZ ignored, going past the limit makes the write return EFBIG instead of
            // killing the child.
            std::signal(SIGXFSZ, SIG_IGN);
            // The limit is 512 bytes: 100000 bytes overrun it at the write itself, while 1000
            // bytes sit in the stdio buffer until the flush.
            const rlimit limit{512, 512};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            clear();
            const std::string content = pattern(c.length, 'n');
            std::string message = std::to_string(zws_write_to_file_path(path.c_str(), content.data(), content.size()));
            for (const std::string &e : errors())
                message += "\n" + e;
            (void)!::write(report[1], message.data(), message.size());
            ::_exit(0);
        }
        ::close(report[1]);
        std::string message;
        char chunk[512];
        // Reading stops at end of file once the child exits; the parent has already closed its own
        // write end, or the read would never see that end.
        for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;)
            message.append(chunk, static_cast<size_t>(n));
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // The child reports its return code, 22, followed by the single error line.
        EXPECT_EQ(message, "22\n" + c.error);
        EXPECT_EQ(read_back(path), "old content");
        EXPECT_EQ(entries(), std::vector<std::string>{"target"});
    }
}

// Storage that fails at one step: before the rename the old file stays and
// the caller hears that nothing changed; a failing folder sync after it
// leaves the new content in place, and the caller hears that it did. A
// caller also hears whether the new file could be created at all.
std::atomic<int> g_fault_step{-1};
std::atomic<int> g_fault_errno{0};

// The hook returns the armed errno only for the armed step and 0 for every other step; a step of
// -1 matches none of them.
int step_fault(zws_write_step step, const char *)
{
    return static_cast<int>(step) == g_fault_step.load() ? g_fault_errno.load() : 0;
}

TEST_F(WriteFixture, AFailingStepTellsWhetherTheFileWasCreatedAndReplaced)
{
    const std::string path = write_file("target", "old content");
    const struct {
        zws_write_step step;
        int error;
        const char *line; // the start of the one error line
        bool replaced;
        bool created;
    } cases[] = {
        {zws_write_step::create, EROFS, "Failed to open file '", false, false},
        {zws_write_step::fsync, ENOSPC, "Failed to fsync file '", false, true},
        {zws_write_step::rename, EIO, "Failed to rename file '", false, true},
        {zws_write_step::folder_sync, EIO, "Failed to fsync folder '", true, true},
    };
    zws_write_step_hook_set(step_fault);
    for (const auto &c : cases) {
        // Each case makes three failing calls, one each to the replaced, plain and created
        // writers, so three error lines are expected.
        SCOPED_TRACE(static_cast<int>(c.step));
        clear();
        // The content is reset with no fault armed, before this case's fault is set.
        ASSERT_EQ(zws_write_to_file_path(path.c_str(), "old content", 11), 0);
        g_fault_step = static_cast<int>(c.step);
        g_fault_errno = c.error;
        // Each flag starts at the opposite of its expected value, so a pass shows that the call
        // wrote it.
        bool replaced = !c.replaced;
        EXPECT_EQ(zws_write_to_file_path_replaced(path.c_str(), "new", 3, &replaced), 22);
        EXPECT_EQ(replaced, c.replaced);
        EXPECT_EQ(zws_write_to_file_path(path.c_str(), "new", 3), 22);
        bool created = !c.created;
        EXPECT_EQ(zws_write_to_file_path_created(path.c_str(), "new", 3, &created), 22);
        EXPECT_EQ(created, c.created);
        g_fault_step = -1;
        EXPECT_EQ(read_back(path), c.replaced ? "new" : "old content");
        ASSERT_EQ(errors().size(), 3u);
        EXPECT_EQ(errors()[0].rfind(c.line, 0), 0u) << errors()[0];
        const std::string cause = std::string(": ") + std::strerror(c.error);
        // The line must end in ": " and the injected errno's text.
        EXPECT_EQ(errors()[0].substr(errors()[0].size() - cause.size()), cause) << errors()[0];
        EXPECT_EQ(entries(), std::vector<std::string>{"target"});
    }
    // Once the hook is removed, writes succeed, and replaced and created both come back true even
    // though the target already existed.
    zws_write_step_hook_set(nullptr);
    bool replaced = false;
    EXPECT_EQ(zws_write_to_file_path_replaced(path.c_str(), "last", 4, &replaced), 0);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(read_back(path), "last");
    bool created = false;
    EXPECT_EQ(zws_write_to_file_path_created(path.c_str(), "past", 4, &created), 0);
    EXPECT_TRUE(created);
    // When the folder is missing, the temporary file cannot be made, so created comes back false.
    EXPECT_EQ(zws_write_to_file_path_created(path_of("no/such/file").c_str(), "x", 1, &created), 22);
    EXPECT_FALSE(created) << "a missing folder";
}

// Writers that share a temporary name would interleave their bytes; the file
// must always hold one writer's content whole.
TEST_F(WriteFixture, ConcurrentWritersNeverMixTheirContent)
{
    const std::string path = path_of("shared");
    constexpr int writers = 4;
    constexpr int rounds = 25;
    std::vector<std::string> contents;
    // Each writer gets its own size, from 6000 to 6300 bytes, and its own seed, so any mix of two
    // writers' bytes would match none of the contents.
    for (int w = 0; w < writers; w++)
        contents.push_back(pattern(6000 + static_cast<size_t>(w) * 100, static_cast<char>('A' + w)));
    // Each thread adds only to its own slot, so the counts need no lock.
    std::vector<int> failures(writers, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++)
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; r++)
                failures[static_cast<size_t>(w)] +=
                    zws_write_to_file_path(path.c_str(), contents[static_cast<size_t>(w)].data(),
                                           contents[static_cast<size_t>(w)].size()) != 0;
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<int>(writers, 0));
    const std::string final_content = read_back(path);
    // The final file must equal one writer's content whole.
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
    EXPECT_EQ(entries(), std::vector<std::string>{"shared"});
}

} // namespace
