#include "SegfaultException.h"

#include "utilif/CallStack.h"

SegfaultException::SegfaultException()
    : text_("Segment fault, call stack:\n" + halden_orvane::CallStack::Capture(50, 1)) {}
