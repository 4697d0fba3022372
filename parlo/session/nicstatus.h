#pragma once
// The status of the node's public network interface (the one that carries the configured
// CG public interface address), for the no-client test of a duplex pair. The facts come from
// a NICSource: the host's own (getifaddrs, /sys/class/net, name resolution) unless a test
// installs another.
#include <string>
#include <vector>

class NICSource {
public:
    virtual ~NICSource() = default;
    // One IPv4 address of an interface, dotted.
    struct Address {
        std::string interfaceName;
        std::string address;
    };
    // Every IPv4 address of the host, in the system's order; false when they cannot be
    // listed.
    [[nodiscard]] virtual bool Addresses(std::vector<Address>& out) = 0;
    // The interface's attribute file (/sys/class/net/<interface>/<attribute>) without its
    // line end; false when it cannot be read.
    [[nodiscard]] virtual bool Attribute(const std::string& interfaceName, const char* attribute,
                                         std::string& value) = 0;
    // The first IPv4 address of a host name, dotted; false when the name does not resolve.
    [[nodiscard]] virtual bool Resolve(const std::string& host, std::string& address) = 0;
};

// The installed source (the host's own unless one was installed). Any thread.
NICSource& GetNICSource();
// Installs `source` (kept by pointer; null: the host's own) and returns the one it
// replaced (null for the host's own). For tests.
NICSource* InstallNICSource(NICSource* source);

// The status of the Ethernet interface (type 1) that carries `configured`, a dotted IPv4
// address or a host name: 2 connected (operstate "up"), 1 disconnected ("down",
// "lowerlayerdown", "dormant", "notpresent"; traced), 0 unknown (no such interface, or a
// failure or an other state, each traced).
int NICStatusOf(const std::string& configured);
