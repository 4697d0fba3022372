#pragma once
// RegistryAccess: a monitor session's registry browser. It walks the registry store like a
// directory tree: a current key, absolute ("\\...") and relative ("..\\...") paths, the
// aliases of the server's own keys (%root% %nuvroot% %ems% %nm% %mds% %pg% %pim%) and a stack
// of saved directories. The trace command uses it to update the EMS user trace bits.
//
// Threads: a browser is used only by commands of its own session, one at a time under the
// session's "SessionCommandLock"; it has no lock of its own. Every text it prints goes to its
// session through MonitorPrint with the trace flag off (to the EMS trace without a session).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"

class MonitorSession;

class RegistryAccess {
public:
    // The Win32 number UpdateEMSUserData returns for a value that is not REG_BINARY.
    static constexpr uint32_t kErrorInvalidDatatype = 1804;

    // Builds the aliases from the instance name (the registry base after its first
    // backslash, "parlo" for "ZUR\parlo") and the process name. The browser starts on the
    // root key with no key open: the owner then calls ChangeDirectory("%ems%"). `session`
    // (may be null) must outlive the browser or be cleared with SetSession(nullptr) first.
    RegistryAccess(const std::string& instanceName, const std::string& processName,
                   MonitorSession* session = nullptr);
    // Closes the open key and drops the directory stack without changing directory.
    ~RegistryAccess();
    RegistryAccess(const RegistryAccess&) = delete;
    RegistryAccess& operator=(const RegistryAccess&) = delete;

    void SetSession(MonitorSession* session) { m_Session = session; }
    MonitorSession* GetSession() const { return m_Session; }

    // When `directory` starts with an alias (case-insensitive), the alias's path (with its
    // leading backslash) followed by the rest of the directory; otherwise `directory`.
    std::string ExpandAlias(const std::string& directory) const;
    // The key path below the root (no leading backslash) that `directory` names from the
    // current path: absolute with a leading backslash, an alias, or relative, where each
    // leading "..\\" goes one level up (not above the root).
    std::string ResolvePath(const std::string& directory) const;

    // Makes the key `directory` names the current key. False, doing nothing, when the text
    // equals the current path; false, with the failure printed and the previous key opened
    // again, when the key does not open.
    bool ChangeDirectory(const std::string& directory);
    // Closes the current key, then opens `path` (below the root) and reads its counts. False,
    // with the failure text printed, when it does not open; the browser then has no key open.
    bool OpenRegDir(const std::string& path);
    // Closes the open key, if any.
    void CloseKey();

    // Saves the current directory on the stack and changes to `directory`; when that fails
    // (the same directory included), pops at once, printing the working directory.
    bool PushDirectory(const std::string& directory);
    // Changes back to the newest saved directory and drops it; prints the working directory
    // when `print` is set. False when the stack is empty (nothing printed).
    bool PopDirectory(bool print);
    // Prints "\\.\<path>" (or "\\.\" on the root), or the not-opened text without a key.
    void PrintWorkingDirectory();

    // Sets (`set`) or clears bits (1-based: bit 1 is 0x80 of byte 0) of the REG_BINARY value
    // `valueName` of the current key, growing it with zero bytes to reach a bit and cutting
    // it after its last non-zero byte, then writes it back. Returns 0, the store's error, 6
    // without an open key, or kErrorInvalidDatatype for a value of another type. Bit numbers
    // below 1 or beyond the store's value size are skipped.
    uint32_t UpdateEMSUserData(const char* valueName, const int* bits, int count, bool set);

    // MonitorPrint(session, text, false).
    void Print(const std::string& text) const;

    const std::string& CurrentPath() const { return m_CurrentPath; }
    bool IsKeyOpen() const { return m_KeyOpen; }
    const std::string& SystemName() const { return m_SystemName; }
    size_t StackDepth() const { return m_Stack.size(); }
    // The open key (owned by the browser); null when none is open.
    plat::RegKey Key() const { return m_KeyOpen ? m_Key : nullptr; }
    // The subkey and value counts of the open key, as they were when it opened.
    const plat::RegKeyInfo& KeyInfo() const { return m_Info; }

private:
    struct Alias {
        const char* name;  // "%ems%" ...
        std::string path;  // with its leading backslash
    };
    struct SavedDirectory {
        std::string path;  // a backslash and the path
        std::string systemName;
    };

    std::string m_InstanceName;
    std::string m_ProcessName;
    std::string m_SystemName = ".";
    std::vector<Alias> m_Aliases;
    MonitorSession* m_Session;
    bool m_Destroying = false;
    std::string m_CurrentPath;
    plat::RegKey m_Key = nullptr;
    bool m_KeyOpen = false;
    plat::RegKeyInfo m_Info;  // of the open key, read when it opened
    std::vector<SavedDirectory> m_Stack;  // newest last
};
