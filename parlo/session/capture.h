#pragma once
// Capture: one client session's traffic recorded in a binary file. The file starts with
// FILE_START_STAMP, the capture version, SESSION_START_STAMP and the start time; each frame
// becomes one record (MESSAGE_START_STAMP, its length L, the time, the L bytes of the frame
// as on the wire, L again, MESSAGE_END_STAMP); deleting the object writes SESSION_END_STAMP
// and FILE_END_STAMP. Integers are little-endian, times local FILETIMEs.
//
// The session layer owns at most one per session and hands it every frame it receives
// before decoding and every frame it gives the transport. Records from different threads
// never interleave (the capture lock); the owner deletes the object only when no thread can
// be inside WriteMessage.
#include <cstdint>
#include <mutex>
#include <string>

class Capture {
public:
    static constexpr uint32_t FILE_START_STAMP = 0x11111111;
    static constexpr uint32_t FILE_END_STAMP = 0x22222222;
    static constexpr uint32_t SESSION_START_STAMP = 0x33333333;
    static constexpr uint32_t SESSION_END_STAMP = 0x66666666;
    static constexpr uint32_t MESSAGE_START_STAMP = 0x77777777;
    static constexpr uint32_t MESSAGE_END_STAMP = 0x88888888;
    static constexpr uint32_t CAPTURE_VERSION = 0x03030303;
    // The header and the end stamps; a record adds kRecordOverhead to its frame.
    static constexpr uint32_t kHeaderBytes = 20;
    static constexpr uint32_t kEndBytes = 8;
    static constexpr uint32_t kRecordOverhead = 24;
    static constexpr size_t kMaxPath = 259;

    // Makes `directory` when it is missing, opens `path` (relative to the current
    // directory, created when missing, not truncated) and writes the header. A failure is
    // traced and leaves the capture closed: it then records nothing. maxBytes is the file's
    // size limit (kept: the size checks are not made yet).
    Capture(const char* directory, const char* path, uint32_t maxBytes);
    // Writes the end stamps when the file is open, and closes it.
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Appends one record of the `length` bytes at `frame` (the 8-byte header and the body);
    // nothing while the file is closed. A failed write is traced and closes the file.
    void WriteMessage(const uint8_t* frame, uint32_t length);

    // The file is open (records are written).
    bool IsOpen();
    const std::string& Path() const { return m_Path; }
    // Bytes written to the file so far (header, records).
    uint64_t BytesWritten();
    uint32_t MaxBytes() const { return m_MaxBytes; }

private:
    // Writes `length` bytes with the lock held; false (traced, the file closed) on failure.
    bool WriteLocked(const uint8_t* bytes, size_t length);
    void CloseLocked();

    std::mutex m_Lock;  // the capture lock: a leaf, held only for one record
    std::string m_Path;
    int m_File = -1;
    uint64_t m_BytesWritten = 0;
    uint32_t m_MaxBytes = 0;
};
