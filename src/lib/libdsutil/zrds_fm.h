/* zrds_fm.h - the fault monitor core: clock, probe history, decisions, notification socket. */
#ifndef ZRDS_FM_H
#define ZRDS_FM_H

#include "zrds_fm_clock.h"
#include "zrds_fm_history.h"
#include "zrds_fm_decide.h"
#include "zrds_fm_sock.h"

#endif /* ZRDS_FM_H */
