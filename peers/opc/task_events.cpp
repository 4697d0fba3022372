/*
 * Turns script commands into OPC task and device-target message bodies, and answers
 * CTI_VALIDATE_CALL_REQ. Each command names a Layout, which is a list of items written in wire
 * order. RunCommand checks the key=value words against the keys the layout allows, then Write
 * emits each item from its value, or as zero or empty when the key is absent. The validate-result
 * command stores a result for one call ID or as the default; Answer later reads it to build
 * CTI_VALIDATE_CALL_RESP. Both paths hold mu_ while touching results_ and defaultResult_.
 */
#include "peers/opc/task_events.h"

#include <initializer_list>
#include <set>
#include <utility>

namespace opcpeer {

namespace {

// One item of a message's wire form, in order. A named item takes the script word of that
// name; an unnamed one is a word OPC sends and nobody reads (0, or an empty text).
enum class Kind {
    U32,       // 32-bit number
    U16,       // 16-bit number
    Words3,    // three 32-bit numbers A/B/C
    Text,      // padded text
    Variables, // CallVariable1..10 from var1=..var10=
    ECC,       // u32 length (ecclen= or its own), the BINDATA of ecc=, NUL fill to 4
    GroupCount,    // 16-bit count of the trunk groups (count= or their number)
    Groups,        // per group: an unread word, the number, the text
    ServiceCount,  // 32-bit count of the services (count= or their number)
    Services,      // one word per service
};

// One wire item. Its kind decides how Write emits it, and its name is the script key it reads.
struct Item {
    Kind kind;
    const char* name;  // "" for an unread item
};

// A script command together with its message type, the name used in log lines, and its items in
// wire order.
struct Layout {
    const char* command;
    uint8_t type;
    const char* typeName;
    std::vector<Item> items;
};

using K = Kind;

const std::vector<Layout>& Layouts() {
    // Built once, on first use. A function-local static is initialized only once even if the first
    // calls overlap, and every later call returns the same vector.
    static const std::vector<Layout> layouts = [] {
        // The common tail of the task events: script name, two application texts, the call
        // variables and the ECC block.
        const std::vector<Item> taskStrings = {{K::Text, "script"}, {K::Text, "app1"}, {K::Text, "app2"},
                                               {K::Variables, ""},  {K::ECC, "ecc"}};
        std::vector<Item> created = {{K::U32, "periph"},   {K::U16, "ptype"},   {K::U16, ""},
                                     {K::Words3, "task"},  {K::U32, ""},        {K::U32, "mrd"},
                                     {K::U32, "agent"},    {K::U32, "sg"},      {K::U32, "service"},
                                     {K::U32, "disp"},     {K::U32, "calltype"}, {K::U32, ""}};
        created.insert(created.end(), taskStrings.begin(), taskStrings.end());
        std::vector<Item> update = {{K::U32, "periph"}, {K::U16, "ptype"}, {K::U16, ""},
                                    {K::Words3, "task"}, {K::U32, "mrd"},  {K::U32, "agent"}};
        update.insert(update.end(), taskStrings.begin(), taskStrings.end());
        // Offer and start share this layout. Pause, resume and wrapup share `reason`, which puts
        // reason= in the 16-bit slot that the other layouts leave unread.
        const std::vector<Item> offer = {{K::U32, "periph"}, {K::U16, "ptype"},  {K::U16, ""},
                                         {K::Words3, "task"}, {K::U32, "mrd"},   {K::U32, "agent"},
                                         {K::U32, "sg"},      {K::U32, "service"}, {K::U16, "routed"},
                                         {K::U16, ""}};
        const std::vector<Item> reason = {{K::U32, "periph"},  {K::U16, "ptype"}, {K::U16, "reason"},
                                          {K::Words3, "task"}, {K::U32, "mrd"},   {K::U32, "agent"}};
        const std::vector<Item> end = {{K::U32, "periph"},  {K::U16, "ptype"},  {K::U16, ""},
                                       {K::Words3, "task"}, {K::Words3, "prev"}, {K::U32, "mrd"},
                                       {K::U32, "agent"},   {K::U16, "disp"},   {K::U16, "appdisp"},
                                       {K::Text, "wrapup"}, {K::Text, "appdata"}};
        // The group count comes first as a 16-bit word, although the groups themselves come last.
        // This is why Write parses the lists before writing any item.
        const std::vector<Item> preRoute = {{K::GroupCount, "count"}, {K::U16, ""},  {K::U32, ""},  {K::U32, ""},
                                            {K::Words3, "key"},       {K::Text, "dialed"}, {K::Text, "ani"},
                                            {K::Text, "dnis"},        {K::Text, "ced"},    {K::Text, ""},
                                            {K::Text, ""},            {K::Variables, ""},  {K::ECC, "ecc"},
                                            {K::Groups, "groups"}};
        // The service count sits among the fixed words, while the service words themselves end the
        // body.
        const std::vector<Item> preCall = {
            {K::U32, "periph"},   {K::U32, ""},           {K::U32, ""},       {K::Words3, "key"},
            {K::U32, "target"},   {K::U32, "servicestid"}, {K::U32, "service"}, {K::U32, ""},
            {K::U32, ""},         {K::U32, "sgstid"},     {K::U32, "sg"},     {K::U32, "agent"},
            {K::U32, "mrd"},      {K::U32, "invoke"},     {K::U32, "calltype"}, {K::ServiceCount, "count"},
            {K::Text, "inst"},    {K::Text, "dialed"},    {K::Text, "ani"},   {K::Text, "ced"},
            {K::Text, ""},        {K::Variables, ""},     {K::ECC, "ecc"},    {K::Text, "guid"},
            {K::Text, "tessaly"}, {K::Services, "services"}};
        const std::vector<Item> abort = {{K::U32, "periph"}, {K::Words3, "key"}, {K::U32, "mrd"},
                                         {K::U32, "target"}, {K::Text, "inst"}};
        const std::vector<Item> ots = {{K::U32, "periph"}, {K::U32, "target"}, {K::U32, "insvc"}, {K::Text, "inst"}};
        return std::vector<Layout>{
            {"task-created", 89, "CTI_TASK_CREATED_EVENT", created},
            {"task-update", 91, "CTI_TASK_DATA_UPDATE_EVENT", update},
            {"task-offer", 92, "CTI_OFFER_TASK_EVENT", offer},
            {"task-start", 93, "CTI_START_TASK_EVENT", offer},
            {"task-pause", 94, "CTI_PAUSE_TASK_EVENT", reason},
            {"task-resume", 95, "CTI_RESUME_TASK_EVENT", reason},
            {"task-wrapup", 96, "CTI_WRAPUP_TASK_EVENT", reason},
            {"task-end", 97, "CTI_END_TASK_EVENT", end},
            {"pre-route", 34, "CTI_CALL_PRE_ROUTE_IND", preRoute},
            {"device-precall", 35, "CTI_DEVICE_TARGET_PRE_CALL_IND", preCall},
            {"device-abort", 36, "CTI_DEVICE_TARGET_ABORT_IND", abort},
            {"device-ots", 40, "CTI_DEVICE_TARGET_OTS_IND", ots},
        };
    }();
    return layouts;
}

// Linear search by command name. The names in the table are unique, so the first match is the only
// one.
const Layout* FindLayout(const std::string& command) {
    for (const Layout& l : Layouts())
        if (command == l.command) return &l;
    return nullptr;
}

// The words a layout takes: its named items, var1..var10 and ecclen with an ECC block.
std::set<std::string> Words(const Layout& l) {
    // Both count kinds read the key count, so only a layout with a group or service count accepts
    // count=.
    std::set<std::string> words;
    for (const Item& item : l.items) {
        if (*item.name != '\0') words.insert(item.name);
        if (item.kind == K::Variables)
            for (int i = 1; i <= 10; ++i) words.insert("var" + std::to_string(i));
        if (item.kind == K::ECC) words.insert("ecclen");
    }
    return words;
}

// An absent key is not an error: the value is 0 and the call succeeds. Only a present key whose
// value ScriptNumber rejects makes it fail, with an error naming the key.
bool Number(const std::map<std::string, std::string>& v, const char* name, uint32_t* out, std::string* error) {
    *out = 0;
    auto it = v.find(name);
    if (it == v.end()) return true;
    if (!ScriptNumber(it->second, out)) return *error = std::string("bad number in ") + name, false;
    return true;
}

// An absent key gives an empty text, the same as a key given with an empty value.
std::string TextOf(const std::map<std::string, std::string>& v, const std::string& name) {
    auto it = v.find(name);
    return it == v.end() ? std::string() : it->second;
}

// "a,b,c" split at the commas; "" or "none" gives nothing.
std::vector<std::string> List(const std::string& text) {
    // Empty parts are kept: 1,,2 gives 1, an empty part and 2, and a trailing comma adds an empty
    // last part.
    std::vector<std::string> out;
    if (text.empty() || text == "none") return out;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        out.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) return out;
        from = comma + 1;
    }
}

bool Write(const Layout& l, const std::map<std::string, std::string>& v, std::vector<uint8_t>* body,
           std::string* error) {
    std::vector<uint8_t>& b = *body;
    // The counted lists first: their counts come before them.
    std::vector<std::pair<uint32_t, std::string>> groups;
    // groups=5/north,7 gives (5, north) and (7, empty). Everything after the first slash is kept
    // as the text, including any further slashes.
    for (const std::string& g : List(TextOf(v, "groups"))) {
        const size_t slash = g.find('/');
        uint32_t n = 0;
        if (!ScriptNumber(g.substr(0, slash), &n)) return *error = "groups are NUM/TEXT,...", false;
        groups.emplace_back(n, slash == std::string::npos ? std::string() : g.substr(slash + 1));
    }
    std::vector<uint32_t> services;
    for (const std::string& s : List(TextOf(v, "services"))) {
        uint32_t n = 0;
        if (!ScriptNumber(s, &n)) return *error = "services are N,...", false;
        services.push_back(n);
    }
    // Each item is appended at the current end of the body, so the order of l.items is the byte
    // order.
    for (const Item& item : l.items) {
        uint32_t n = 0;
        switch (item.kind) {
            case K::U32:
                if (!Number(v, item.name, &n, error)) return false;
                PutLE32(b, b.size(), n);
                break;
            case K::U16:
                if (!Number(v, item.name, &n, error)) return false;
                // Only the low 16 bits are kept, so 70000 is written as 4464.
                PutLE16(b, b.size(), static_cast<uint16_t>(n));
                break;
            case K::Words3: {
                std::vector<std::vector<std::string>> words;
                uint32_t w[3] = {0, 0, 0};
                const std::string text = TextOf(v, item.name);
                // An absent or empty value writes 0/0/0. Anything else must be exactly one group
                // of three numbers.
                if (!text.empty() && (!ScriptGroups(text, 3, &words) || words.size() != 1 ||
                                      !ScriptNumber(words[0][0], &w[0]) || !ScriptNumber(words[0][1], &w[1]) ||
                                      !ScriptNumber(words[0][2], &w[2])))
                    return *error = std::string(item.name) + " is A/B/C", false;
                for (uint32_t x : w) PutLE32(b, b.size(), x);
                break;
            }
            case K::Text: {
                // Unnamed texts are always written empty. Named texts over 65535 bytes are
                // refused.
                const std::string text = *item.name ? TextOf(v, item.name) : std::string();
                if (text.size() > 0xFFFF) return *error = std::string(item.name) + " is too long", false;
                AppendPadded(b, text);
                break;
            }
            case K::Variables:
                for (int i = 1; i <= 10; ++i) AppendPadded(b, TextOf(v, "var" + std::to_string(i)));
                break;
            case K::ECC: {
                std::vector<uint8_t> ecc;
                if (!ParseHex(TextOf(v, "ecc"), &ecc)) return *error = "bad hex in ecc", false;
                // ecclen= replaces the stated length without touching the bytes, so the stated
                // length can differ from the data that follows.
                uint32_t stated = static_cast<uint32_t>(ecc.size());
                if (v.count("ecclen") && !Number(v, "ecclen", &stated, error)) return false;
                PutLE32(b, b.size(), stated);
                b.insert(b.end(), ecc.begin(), ecc.end());
                // Rounds the whole body, not just the block, up to a multiple of 4. With 40 bytes
                // before the block and 3 ECC bytes, 44 + 3 = 47 becomes 48.
                b.resize((b.size() + 3) & ~size_t{3}, 0);
                break;
            }
            case K::GroupCount:
            case K::ServiceCount: {
                // count= overrides the real list size, so the count word can differ from the
                // number of list entries. The group count keeps only its low 16 bits.
                n = static_cast<uint32_t>(item.kind == K::GroupCount ? groups.size() : services.size());
                if (v.count("count") && !Number(v, "count", &n, error)) return false;
                if (item.kind == K::GroupCount)
                    PutLE16(b, b.size(), static_cast<uint16_t>(n));
                else
                    PutLE32(b, b.size(), n);
                break;
            }
            case K::Groups:
                for (const auto& [number, text] : groups) {
                    // Each group is written as an unread zero word, then its number, then its
                    // padded text.
                    PutLE32(b, b.size(), 0);
                    PutLE32(b, b.size(), number);
                    AppendPadded(b, text);
                }
                break;
            case K::Services:
                for (uint32_t s : services) PutLE32(b, b.size(), s);
                break;
        }
    }
    return true;
}

}  // namespace

bool TaskEvents::Takes(const std::string& command) {
    // validate-result has no layout, so it is matched by name.
    return command == "validate-result" || FindLayout(command) != nullptr;
}

// Commands other than validate-result build one message and append it to out, leaving any earlier
// entries in place.
bool TaskEvents::RunCommand(const std::vector<std::string>& args, std::vector<Outgoing>* out, std::string* error) {
    if (args.empty()) return *error = "no command", false;
    if (args[0] == "validate-result") {
        uint32_t result = 0, call = 0;
        bool forCall = false;
        // The result is the first word after the command. Each later word must be call=N, and if
        // there are several, the last one wins.
        if (args.size() < 2 || !ScriptNumber(args[1], &result)) return *error = "validate-result needs a result", false;
        for (size_t i = 2; i < args.size(); ++i) {
            std::string k, v;
            if (!ScriptKeyValue(args[i], &k, &v) || k != "call" || !ScriptNumber(v, &call))
                return *error = "bad word " + args[i], false;
            forCall = true;
        }
        std::lock_guard<std::mutex> g(mu_);
        // With call=N, the result applies to that call only. Without it, the default for every
        // other call changes. Values are kept as int32, so 4294967295 is stored as -1.
        if (forCall)
            results_[call] = static_cast<int32_t>(result);
        else
            defaultResult_ = static_cast<int32_t>(result);
        return true;
    }
    const Layout* layout = FindLayout(args[0]);
    if (layout == nullptr) return *error = "unknown command " + args[0], false;
    const std::set<std::string> words = Words(*layout);
    std::map<std::string, std::string> values;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string k, v;
        if (!ScriptKeyValue(args[i], &k, &v)) return *error = "bad word " + args[i], false;
        // Keys outside the layout's set are refused, and a repeated key keeps its last value. Keys
        // left out are written as zero or empty.
        if (!words.count(k)) return *error = "unknown key " + k, false;
        values[k] = v;
    }
    std::vector<uint8_t> body;
    if (!Write(*layout, values, &body, error)) return false;
    // The size is checked after writing, since the list lengths and the ECC size are known only
    // then.
    if (body.size() > kMaxBody) return *error = "the message does not fit in one OPC message", false;
    const size_t size = body.size();
    out->emplace_back(layout->type, std::move(body),
                      Format("parlo-opc: send %s body %zu", layout->typeName, size));
    return true;
}

bool TaskEvents::Answer(uint8_t type, const uint8_t* body, size_t length, std::string* received,
                        std::vector<Outgoing>* out) {
    // false tells the caller the message is not this class's. true means it was handled, even when
    // no answer is sent.
    if (type != kValidateCallReq) return false;
    // InvokeID, PeripheralID, CallID, the two device ID types, the search flag, then the
    // agent, the call's device and the destination.
    if (length < 24) {
        *received = Format("parlo-opc: error: CTI_VALIDATE_CALL_REQ: %zu bytes, no answer", length);
        return true;
    }
    // The six leading words take the 24 bytes checked just above. The three texts follow from
    // offset 24, in the order agent, device, destination.
    const uint32_t invoke = LoadLE32(body), periph = LoadLE32(body + 4), call = LoadLE32(body + 8);
    const uint32_t srcType = LoadLE32(body + 12), destType = LoadLE32(body + 16), search = LoadLE32(body + 20);
    size_t at = 24;
    std::string agent, device, dest;
    // ReadPadded advances `at` past each text and fails if a text runs past `length`. In that case
    // nothing is sent, and only the log line says why.
    if (!ReadPadded(body, length, &at, &agent) || !ReadPadded(body, length, &at, &device) ||
        !ReadPadded(body, length, &at, &dest)) {
        *received = "parlo-opc: error: CTI_VALIDATE_CALL_REQ: its texts run past its body, no answer";
        return true;
    }
    int32_t result = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = results_.find(call);
        // A per-call result takes precedence over the default. A call never named by
        // validate-result gets defaultResult_.
        result = it != results_.end() ? it->second : defaultResult_;
    }
    *received = Format("parlo-opc: recv CTI_VALIDATE_CALL_REQ invoke 0x%x periph %u call %u dev \"%s\" dest \"%s\" "
                       "agent \"%s\" srch %u",
                       invoke, periph, call, device.c_str(), dest.c_str(), agent.c_str(), search);
    std::vector<uint8_t> answer;
    // The answer words are InvokeID, the result, PeripheralID, CallID, both device ID types, a
    // zero word and the search flag. The device and destination texts follow; the agent text is
    // only logged.
    for (uint32_t w : {invoke, static_cast<uint32_t>(result), periph, call, srcType, destType, 0u, search})
        PutLE32(answer, answer.size(), w);
    AppendPadded(answer, device);
    AppendPadded(answer, dest);
    out->emplace_back(kValidateCallResp, std::move(answer),
                      Format("parlo-opc: send CTI_VALIDATE_CALL_RESP invoke 0x%x call %u result %d", invoke, call,
                             result));
    return true;
}

}  // namespace opcpeer
