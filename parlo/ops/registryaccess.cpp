/*
 * Implements the registry browser as a root-relative current path, the single key open on it and a
 * stack of saved paths. ResolvePath turns absolute, alias or relative text into such a path, and
 * ChangeDirectory opens it through OpenRegDir, reopening the old key when that fails.
 * PushDirectory and PopDirectory both move through ChangeDirectory. UpdateEMSUserData works on
 * whichever key is open, and every failure text goes out through Print.
 */
#include "parlo/ops/registryaccess.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>

#include "nuvlib/ems.h"
#include "parlo/ops/monitorprint.h"
#include "platform/lasterror.h"

namespace {

std::string Format(const char* format, ...) EMS_PRINTF(1, 2);
// vsnprintf cuts a text longer than the 1024-byte buffer and still ends it with a NUL, so a long
// message is printed shortened.
std::string Format(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

constexpr const char* kCompany = "\\Software\\Quenlo Systems, Inc.\\ZUR\\";

}  // namespace

RegistryAccess::RegistryAccess(const std::string& instanceName, const std::string& processName,
                               MonitorSession* session)
    : m_InstanceName(instanceName), m_ProcessName(processName), m_Session(session) {
    const std::string& i = m_InstanceName;
    const std::string& p = m_ProcessName;
    // Example: instance "parlo" and process "ctisvr" make %pim% kCompany followed by
    // "parlo\PG\CurrentVersion\PIMS\ctisvr".
    const std::string root = kCompany + i;
    // The order in which ExpandAlias tries them.
    m_Aliases = {
        {"%root%", root},
        {"%nuvroot%", root},
        {"%ems%", root + "\\ems\\CurrentVersion\\Library\\Processes\\" + p},
        {"%nm%", root + "\\NodeManager\\CurrentVersion\\Processes\\" + p},
        {"%mds%", root + "\\MDS\\CurrentVersion\\Clients\\" + p},
        {"%pg%", root + "\\PG\\CurrentVersion"},
        {"%pim%", root + "\\PG\\CurrentVersion\\PIMS\\" + p},
    };
}

// CloseKey runs before m_Destroying is set, and with the flag set PopDirectory only drops entries,
// so nothing is reopened while the stack empties.
RegistryAccess::~RegistryAccess() {
    CloseKey();
    m_Destroying = true;
    while (PopDirectory(false)) {
    }
}

std::string RegistryAccess::ExpandAlias(const std::string& directory) const {
    for (const Alias& alias : m_Aliases) {
        const size_t length = std::char_traits<char>::length(alias.name);
        // A prefix match where the first alias in the list wins and the rest is appended as is, so
        // "%EMS%\Sub" gives the %ems% path plus "\Sub".
        if (directory.size() >= length && strncasecmp(directory.c_str(), alias.name, length) == 0)
            return alias.path + directory.substr(length);
    }
    return directory;
}

std::string RegistryAccess::ResolvePath(const std::string& directory) const {
    if (!directory.empty() && directory[0] == '\\') return directory.substr(1);
    const std::string expanded = ExpandAlias(directory);
    if (expanded != directory) return expanded.substr(1);

    // Example: from "A\B\C", "..\..\D" cuts two levels to "A", then adds a backslash and "D",
    // giving "A\D". "..\" alone from "A\B" gives "A" with no trailing backslash, and more levels
    // than the path has stop at the empty root.
    std::string path = m_CurrentPath;
    size_t rest = 0;
    while (directory.compare(rest, 3, "..\\") == 0) {
        const size_t cut = path.rfind('\\');
        path.resize(cut == std::string::npos ? 0 : cut);
        rest += 3;
    }
    if (!path.empty() && rest < directory.size()) path += '\\';
    return path + directory.substr(rest);
}

bool RegistryAccess::ChangeDirectory(const std::string& directory) {
    // Compared as raw text before resolving, so "%ems%" or "\A" never equal a stored "A"; they
    // reopen the key even when they name the current one.
    if (directory == m_CurrentPath) return false;
    const std::string path = ResolvePath(directory);
    // m_CurrentPath stays unchanged until the open succeeds, so the fallback reopens the old key;
    // if that open fails too, its failure is printed and no key is open.
    CloseKey();
    if (!OpenRegDir(path)) {
        (void)OpenRegDir(m_CurrentPath);
        return false;
    }
    m_CurrentPath = path;
    return true;
}

bool RegistryAccess::OpenRegDir(const std::string& path) {
    CloseKey();
    // m_KeyOpen is set only after a successful open, and CloseKey clears it when the info query
    // fails, so a half-opened key is never reported.
    uint32_t result = plat::RegOpenKey(plat::RegRoot(), path.c_str(), &m_Key);
    if (result != 0) {
        m_Key = nullptr;
        Print(Format("RegistryAccess::OpenRegDir - RegOpenKey failed for %s\n     (errCode=%d "
                     "lastErr=%d).\n",
                     path.c_str(), static_cast<int>(result),
                     static_cast<int>(plat::GetLastError())));
        return false;
    }
    m_KeyOpen = true;
    m_Info = plat::RegKeyInfo{};
    result = plat::RegQueryInfoKey(m_Key, &m_Info);
    if (result != 0) {
        Print(Format("RegistryAccess::OpenRegDir - RegQueryInfoKey failed for %s\n     (errCode=%d "
                     "lastErr=%d).\n",
                     path.c_str(), static_cast<int>(result),
                     static_cast<int>(plat::GetLastError())));
        CloseKey();
        return false;
    }
    return true;
}

void RegistryAccess::CloseKey() {
    if (m_Key != nullptr) (void)plat::RegCloseKey(m_Key);
    m_Key = nullptr;
    m_KeyOpen = false;
    m_Info = plat::RegKeyInfo{};
}

bool RegistryAccess::PushDirectory(const std::string& directory) {
    // The leading backslash makes PopDirectory's ChangeDirectory resolve the saved path as
    // absolute, not relative to wherever the browser is by then.
    m_Stack.push_back({"\\" + m_CurrentPath, m_SystemName});
    if (!ChangeDirectory(directory)) {
        (void)PopDirectory(true);
        return false;
    }
    return true;
}

bool RegistryAccess::PopDirectory(bool print) {
    if (m_Stack.empty()) return false;
    const SavedDirectory saved = std::move(m_Stack.back());
    m_Stack.pop_back();
    if (!m_Destroying) {
        // Only the local registry is reachable: the saved system is always this one.
        m_SystemName = saved.systemName;
        (void)ChangeDirectory(saved.path);
    }
    if (print) PrintWorkingDirectory();
    return true;
}

void RegistryAccess::PrintWorkingDirectory() {
    if (!m_KeyOpen) {
        Print("RegistryAccess::PrintWorkingDirectory - Handle KeyHandle not opened.\n");
    } else if (m_CurrentPath.empty()) {
        Print(Format("\\\\%s\\\n", m_SystemName.c_str()));
    } else {
        Print(Format("\\\\%s\\%s\n", m_SystemName.c_str(), m_CurrentPath.c_str()));
    }
}

uint32_t RegistryAccess::UpdateEMSUserData(const char* valueName, const int* bits, int count,
                                           bool set) {
    if (!m_KeyOpen) return plat::ERROR_INVALID_HANDLE;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    uint32_t result = 0;
    // The value may change between the size query and the read: ask again when it grew.
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint32_t size = 0;
        result = plat::RegQueryValue(m_Key, valueName, &type, nullptr, &size);
        if (result != 0) return result;
        data.resize(size);
        result = plat::RegQueryValue(m_Key, valueName, &type, data.data(), &size);
        // ERROR_MORE_DATA means the value grew after the size query, so the size is asked for
        // again; after four such rounds that error is returned.
        if (result == plat::ERROR_MORE_DATA) continue;
        if (result != 0) return result;
        data.resize(size);
        break;
    }
    if (result != 0) return result;
    if (type != plat::REG_BINARY) return kErrorInvalidDatatype;

    for (int i = 0; i < count; ++i) {
        const int bit = bits[i];
        // Example: bit 10 is byte (10-1)/8 = 1 with mask 0x80 >> 1 = 0x40, and bit 1 is byte 0
        // with mask 0x80.
        if (bit < 1 || static_cast<uint32_t>(bit - 1) / 8 >= plat::kRegMaxValueSize) continue;
        const size_t byte = static_cast<size_t>(bit - 1) / 8;
        const uint8_t mask = static_cast<uint8_t>(0x80u >> ((bit - 1) % 8));
        if (byte >= data.size()) data.resize(byte + 1, 0);
        if (set)
            data[byte] |= mask;
        else
            data[byte] &= static_cast<uint8_t>(~mask);
    }
    while (!data.empty() && data.back() == 0) data.pop_back();
    // Trailing zero bytes were trimmed first, so clearing the highest set bit shortens the value,
    // and a value with no bit set is written empty.
    return plat::RegSetValue(m_Key, valueName, plat::REG_BINARY, data.data(),
                             static_cast<uint32_t>(data.size()));
}

void RegistryAccess::Print(const std::string& text) const { MonitorPrint(m_Session, text, false); }
