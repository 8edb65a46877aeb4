// File layer of the hash store: the few file operations it needs, with the
// same behaviour on every operating system and no dependency on the
// interpreter. Paths are UTF-8 (converted to wide characters on Windows);
// files are always binary.
//
// Operations report failure through an IoError value instead of raising, so
// that callers decide what a failure means (an exception, or "unreadable").
// The system-specific code lives in hash_store_io_posix.cpp and
// hash_store_io_win32.cpp; hash_store_io.cpp holds what both share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lvx::persist::io {

// The failure of a file operation; a default-constructed value means success.
// A system failure carries the system's error number (errno on POSIX, the
// Win32 error code on Windows); a few failures found before any system call
// carry a fixed message of our own instead.
class IoError {
public:
    IoError() noexcept = default;
    static IoError system(std::uint32_t code) noexcept {
        IoError e;
        e.failed_ = true;
        e.code_ = code;
        return e;
    }
    static IoError message(const char* text) noexcept {
        IoError e;
        e.failed_ = true;
        e.text_ = text;
        return e;
    }

    explicit operator bool() const noexcept { return failed_; }
    bool is_system() const noexcept { return failed_ && text_ == nullptr; }
    std::uint32_t code() const noexcept { return code_; }

    // "{the system's description} (os error {code})" for a system failure,
    // else the fixed message.
    std::string describe() const;

private:
    bool failed_ = false;
    std::uint32_t code_ = 0;
    const char* text_ = nullptr;
};

// The system's description of an error number, without the number.
std::string system_error_text(std::uint32_t code);

// An open file, closed on destruction.
class File {
public:
    File() noexcept = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const noexcept;

    // Opens an existing file for reading. With nonblocking set, opening a pipe
    // or a device does not wait for the other end (POSIX O_NONBLOCK; reads then
    // find it empty).
    static IoError open_read(std::string_view path, File& out, bool nonblocking = false);

    // Reads up to n bytes at the current position, retrying short transfers
    // and interruptions; got < n only at end of file.
    IoError read(void* buf, std::size_t n, std::size_t& got) noexcept;
    // Reads up to n bytes at offset, as read(); the current position is
    // not used.
    IoError read_at(void* buf, std::size_t n, std::uint64_t offset, std::size_t& got) noexcept;

    struct Info {
        std::uint64_t size = 0;
        bool regular = false;  // a regular file (not a pipe, device or directory)
    };
    IoError info(Info& out) noexcept;

    // Closes now; reports a failed close.
    IoError close() noexcept;

private:
#ifdef _WIN32
    void* handle_ = nullptr;  // HANDLE; nullptr when closed
#else
    int fd_ = -1;
#endif
};

// Replaces the file at path by data so that a reader sees either the old
// file or the new one:
//   - a symbolic link at path is followed to its final target, so the link
//     stays a link;
//   - an existing target that the caller may not write is refused with the
//     error of opening it for writing, and left as it is;
//   - the bytes go to a new temporary file in the target's directory, which
//     takes the old file's permission bits (POSIX) or attributes (Windows),
//     is flushed to disk (F_FULLFSYNC on macOS) and renamed over the target;
//     on POSIX the directory is flushed last;
//   - temporary files of earlier saves of the same target whose process has
//     died are removed; those of a save still running are kept.
// On failure the old file is untouched and the temporary file removed.
//
// Targets that are not regular files (devices, pipes), and directories that
// refuse new files while the file itself is writable, are written in place
// (create or truncate, then write); a replacement means that other hard
// links to the old file keep the old bytes.
IoError replace_file(std::string_view path, std::string_view data);

// --- Shared by the system-specific parts (and their tests) -----------------

namespace detail {

// Temporary files of a save are named ".lvh-{name}-{pid}-{unique}.tmp":
// {name} is 8 hex digits of a hash of the target's file name, {pid} the
// writer's process id in decimal and {unique} 8 hex digits that differ
// between saves of one process. The name is at most 37 bytes, whatever the
// target's name length.
inline constexpr std::string_view kTempPrefix = ".lvh-";
inline constexpr std::string_view kTempSuffix = ".tmp";

// ".lvh-{name}-": the part shared by every temporary file of one target.
std::string temp_name_stem(std::string_view target_file_name);
// A fresh temporary file name for the target (see above).
std::string temp_name(std::string_view target_file_name, std::uint64_t pid);
// Whether a directory entry is a temporary file of the target with this stem.
bool is_temp_name(std::string_view entry, std::string_view stem) noexcept;

// Splits path at its last directory separator: "dir/" and "name" ("" and
// the path when there is none). On Windows '\\' is a separator too, and a
// drive prefix "C:" counts as the directory of "C:name".
std::size_t directory_length(std::string_view path) noexcept;

}  // namespace detail
}  // namespace lvx::persist::io
