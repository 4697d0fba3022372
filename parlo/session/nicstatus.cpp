/*
 * Reports whether the host's Ethernet interface that carries the configured CG public address is
 * connected, disconnected or unknown. NICStatusOf turns the configured text into a dotted IPv4
 * address, resolving it when it is not one already. It then lists the host's IPv4 addresses
 * through the current NICSource and takes the first one that matches and whose sysfs type is 1.
 * Finally it maps that interface's operstate to 2, 1 or 0. The source is the host-backed
 * HostNICSource unless InstallNICSource has put another into the atomic pointer, which
 * GetNICSource reads on each call.
 */
#include "parlo/session/nicstatus.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <fstream>

#include "nuvlib/emt/emt.h"
#include "nuvlib/ems.h"
#include "parlo/common/ctiregistry.h"
#include "parlo/session/session.h"

namespace {

class HostNICSource final : public NICSource {
public:
    // Appends to out without clearing it, and keeps only named AF_INET entries. An address that
    // inet_ntop cannot convert is skipped rather than failing the call.
    bool Addresses(std::vector<Address>& out) override {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return false;
        for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr) continue;
            char text[INET_ADDRSTRLEN] = "";
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out.push_back({i->ifa_name, text});
        }
        ::freeifaddrs(list);
        // The getifaddrs list is freed on the success path. True means the list could be read,
        // even when it held no IPv4 address.
        return true;
    }
    bool Attribute(const std::string& interfaceName, const char* attribute, std::string& value) override {
        // An interface name never holds a slash; one that did could not leave /sys/class/net.
        if (interfaceName.empty() || interfaceName.find('/') != std::string::npos || interfaceName[0] == '.')
            return false;
        // For example, "eth0" with "operstate" opens /sys/class/net/eth0/operstate. Only the first
        // line is read.
        std::ifstream file("/sys/class/net/" + interfaceName + "/" + attribute);
        if (!file || !std::getline(file, value)) return false;
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        return true;
    }
    bool Resolve(const std::string& host, std::string& address) override {
        in_addr resolved{};
        // Any nonzero result from EMTResolveAddress counts as a failure to resolve.
        if (EMTResolveAddress(host.c_str(), &resolved, AF_INET) != 0) return false;
        char text[INET_ADDRSTRLEN] = "";
        if (::inet_ntop(AF_INET, &resolved, text, sizeof text) == nullptr) return false;
        address = text;
        return true;
    }
};

HostNICSource g_HostSource;
// Null selects g_HostSource; InstallNICSource swaps it atomically, so tests can replace the source
// while other threads read it.
std::atomic<NICSource*> g_Source{nullptr};

bool IsDottedIPv4(const std::string& text) {
    in_addr ignored{};
    return ::inet_pton(AF_INET, text.c_str(), &ignored) == 1;
}

}  // namespace

NICSource& GetNICSource() {
    // Loaded once, so one call uses a single source even if another thread installs a new one
    // meanwhile.
    NICSource* source = g_Source.load();
    return source != nullptr ? *source : g_HostSource;
}

NICSource* InstallNICSource(NICSource* source) { return g_Source.exchange(source); }

int NICStatusOf(const std::string& configured) {
    NICSource& source = GetNICSource();
    std::string address = configured;
    // When resolution fails the address is cleared, so no listed address can match; the call then
    // ends in the "Failed to get" trace and returns 0.
    if (!IsDottedIPv4(configured) && !source.Resolve(configured, address)) address.clear();
    std::vector<NICSource::Address> addresses;
    if (!source.Addresses(addresses)) {
        EMSTraceMessage("SessionProtocol::GetHostNICStatus - !ERROR! GetAdaptorInfo returned failure");
        return 0;
    }
    // The first Ethernet interface that carries the address.
    std::string interfaceName;
    for (const NICSource::Address& a : addresses) {
        std::string type;
        if (address.empty() || a.address != address) continue;
        // Sysfs type 1 is Ethernet, so a loopback or other interface carrying the same address is
        // skipped and the search goes on.
        if (source.Attribute(a.interfaceName, "type", type) && type == "1") {
            interfaceName = a.interfaceName;
            break;
        }
    }
    if (interfaceName.empty()) {
        EMSTraceMessage("SessionProtocol::GetHostNICStatus - !ERROR! Failed to get CG Public Interface adapter info");
        return 0;
    }
    std::string state;
    if (!source.Attribute(interfaceName, "operstate", state)) {
        EMSTraceMessage("SessionProtocol::GetHostNICStatus - ERROR - Failed to retrieve an entry under GetIfTable");
        return 0;
    }
    if (state == "up") return 2;
    // Any other operstate, such as "unknown" or "testing", falls through to the trace below and 0.
    if (state == "down" || state == "lowerlayerdown" || state == "dormant" || state == "notpresent") {
        EMSTraceMessage("SessionProtocol::GetHostNICStatus - CG Public NIC status is disconnected");
        return 1;
    }
    EMSTraceMessage("SessionProtocol::GetHostNICStatus - ERROR - GetIfEntry retrieved bad operational status for an interface");
    return 0;
}

int SessionProtocol::GetHostNICStatus() {
    // Without a registry the empty string is passed, and what that yields depends on the source's
    // Resolve.
    return NICStatusOf(sm_Registry != nullptr ? sm_Registry->Config().CGPublicInterface : std::string());
}
