/*
 * cvn_checks.h - the probe's optional checks, each switched on by an
 * extension property of the resource:
 *
 *   Probe_expect_status    string   ""     accepted HTTP statuses ("200-399")
 *   Probe_tls              boolean  FALSE  probe secure instances through TLS
 *   Probe_tls_verify       boolean  FALSE  check the certificate chain
 *   Probe_tls_ca_file      string   ""     CA file for the check ("": the system's)
 *   Cert_expiry_warn_days  int      0      warn this many days before expiry
 *
 * With every property unset (or a type registration without them) the
 * probe behaves as it always did.
 */
#ifndef CVN_CHECKS_H
#define CVN_CHECKS_H

#include "cvn_http_reply.h"
#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The largest Cert_expiry_warn_days accepted: ten years. */
#define SVC_CERT_WARN_DAYS_MAX 3650

typedef struct svc_checks {
    svc_status_ranges_t expect;    /* Probe_expect_status; count 0: status not looked at */
    char expect_text[ZRDS_PATH_BUF]; /* the value as given, for messages */
    int tls;                       /* Probe_tls */
    int tls_verify;                /* Probe_tls_verify */
    char ca_file[ZRDS_PATH_BUF];   /* Probe_tls_ca_file, "" for the system's CA store */
    int cert_warn_days;            /* Cert_expiry_warn_days, 0 off */
} svc_checks_t;

/*
 * Reads the checks (a -x option first, the cluster's value second, except
 * for a resource being created, which has none yet; a property the type
 * does not define keeps its default) and validates them:
 * a malformed status list, a day count outside 0..3650, a CA file that
 * cannot be read or holds no certificate, or a value of the wrong type is
 * logged at LOG_ERR and gives -1. Properties that do nothing because
 * Probe_tls is FALSE are logged at LOG_WARNING. 0 with *checks filled.
 */
int svc_get_checks(int argc, char *argv[], const zrds_ptable_t *ptable, svc_checks_t *checks);

/* The checks every later svc_probe applies (a copy is kept; NULL: none). */
void svc_probe_set_checks(const svc_checks_t *checks);

/*
 * The soonest certificate expiry that the probes since the last call
 * found within Cert_expiry_warn_days, as a sentence for the status message
 * (for instance "The certificate of 127.0.0.1 port 8443 expires on
 * 2027-01-05 (in 14 days)."). 1 with the text in buf, 0 when there is none.
 */
int svc_probe_take_cert_notice(char *buf, size_t size);

/*
 * Logs at LOG_WARNING every Port_list port whose instance configuration
 * (the readable *.conf files of <Confdir>/config, config/ostrel.conf
 * first) has no listen directive for it, naming the port and the files.
 * Never fails: a port may be set in a file these do not name.
 */
void svc_warn_unlistened_ports(const zrds_ptable_t *ptable);

#ifdef __cplusplus
}
#endif

#endif /* CVN_CHECKS_H */
