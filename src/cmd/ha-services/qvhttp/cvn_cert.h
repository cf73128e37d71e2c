// cvn_cert.h - the probe's judgement of a certificate's end of validity:
// a complete failure when it has ended and the chain is checked; within
// Cert_expiry_warn_days a warning (once a day per address and port) and a
// notice for the fault monitor's status message (svc_probe_take_cert_notice).
#ifndef CVN_CERT_H
#define CVN_CERT_H

#include <ctime>
#include <string>

#include "cvn_checks.h"

namespace cvn_cert {

// One probed certificate: its end, where it was found (the address text,
// the port, and "HOST port N (resource R, instance D)" for messages).
struct Seen {
    std::time_t not_after;
    const char *host;
    int port;
    std::string where;
};

// True when the certificate fails the probe (logged at LOG_ERR only with
// log_errors); warnings only with log_errors, the notice always.
bool expiry_fails(const Seen &cert, const svc_checks_t &checks, int log_errors);

} // namespace cvn_cert

#endif // CVN_CERT_H
