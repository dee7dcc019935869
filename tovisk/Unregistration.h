// Unregistration from the data center: the wizard (UnRegisting, func.h) and the
// question whether to unregister locally all the same.
#pragma once

// Kinds of the forced-unregistration question.
enum ENQUIRY_KIND {
    ENQUIRY_EXCEPTION = 1,  // no data-center address, or an answer that is not JSON
    ENQUIRY_TIMEOUT = 2,    // an empty answer
    ENQUIRY_CERTIFY = 3,    // the data center refused (errcode not 0)
};

// Asks the question of kind until the answer is Y, y (true), N or n (false); any other
// kind returns false without asking.
bool EnquiryRegistby(int kind);
