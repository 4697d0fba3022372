#pragma once
// The call context an OPC task message or indication carries, as its client event takes it:
// loaded from the BINDATA, listed by name and counted (scalars and arrays). Application
// thread; nothing is shared.
#include <cstdint>
#include <vector>

#include "ctimsg/basemsg.h"
#include "ctimsg/eccelement.h"
#include "ctimsg/elementids.h"
#include "ctimsg/expandedcallcontext.h"
#include "ctimsg/names.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "parlo/app/ctiapplication.h"

class TaskContext {
public:
    // Loads `bindata` (empty: no context, both counts 0); with `traceByName` the context is
    // traced variable by variable. A block that does not load is traced and counts as none.
    TaskContext(const std::vector<uint8_t>& bindata, bool traceByName) {
        if (bindata.empty()) return;
        ExpandedCallContext context;
        const int code = context.SetECCBindata(static_cast<int32_t>(bindata.size()), bindata.data());
        if (code != 0) {
            EMSTraceMessage("TaskContext - Error code %d setting ECCBindata, length %d", code,
                            static_cast<int>(bindata.size()));
            return;
        }
        if (traceByName) (void)context.TraceByName();
        (void)context.GetListByName(list_);
        for (const NameValueStruct& v : list_) ++(v.isArray ? arrays_ : scalars_);
    }

    uint16_t Scalars() const { return scalars_; }
    uint16_t Arrays() const { return arrays_; }

    // Puts the counts and the variables into `msg`. A context the event cannot carry goes
    // without values and with both counts 0, so that the counts say what the event holds;
    // "<handler>: Error setting ECC variables ..." is traced and, for too much data, the
    // rate-limited report raised.
    void Put(BaseMSG& msg, const char* handler) const {
        msg.SetUSHORT(elementid::NumNamedVariables, scalars_);
        msg.SetUSHORT(elementid::NumNamedArrays, arrays_);
        if (list_.empty()) return;
        const int status = msg.SetECCList(list_);
        if (status == 0) return;
        EMSTraceMessage("%s: Error setting ECC variables with error %s.  ECC variables removed from message.", handler,
                        StatusCodeName(status));
        msg.ClearECC();
        msg.SetUSHORT(elementid::NumNamedVariables, 0);
        msg.SetUSHORT(elementid::NumNamedArrays, 0);
        if (status == E_CTI_TOO_MUCH_DATA) CTIApplication::ReportECCTooMuchData();
    }

private:
    std::vector<NameValueStruct> list_;
    uint16_t scalars_ = 0, arrays_ = 0;
};
