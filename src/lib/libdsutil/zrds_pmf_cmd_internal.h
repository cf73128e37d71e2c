// zrds_pmf_cmd_internal.h - what the process monitor commands' sources share.
#ifndef ZRDS_PMF_CMD_INTERNAL_H
#define ZRDS_PMF_CMD_INTERNAL_H

#include <cstddef>

#include "zrds.h"

// Runs a command line through the shell: -1 when the shell failed to run
// (logged as "Cannot execute %s: %s."), else the exit status.
int zrds_pmf_run(const char *cmd);

// Builds the tag and writes it quoted for the shell into `quoted`; on
// failure logs `failure` (or the too-long text) and returns -1.
int zrds_pmf_quoted_tag(int type, const zrds_ptable_t *ptable, int instance, const char *failure, char *quoted,
                        size_t size);

// The path of pmfadm under the root prefix; false when it does not fit.
bool zrds_pmf_path(char *buf, size_t size);

// Formats a command line into buf: 0, -1 on an output error, -2 when it is
// `size` characters or more.
int zrds_pmf_form(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

extern const char zrds_pmf_too_long[];

#endif // ZRDS_PMF_CMD_INTERNAL_H
