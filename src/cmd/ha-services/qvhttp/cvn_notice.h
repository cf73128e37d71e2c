/* cvn_notice.h - the fault monitor's reading of a notice from the action program. */
#ifndef CVN_NOTICE_H
#define CVN_NOTICE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A notice is the event and the tag joined by a blank ("failed TAG"), at
 * most ZRDS_FM_MSG_MAX bytes. 1 when its event is "failed"; otherwise 0
 * with the detail of the internal error that reports it ("Unknown event
 * %s, arg %s, received from process monitor facility action script"),
 * cut to fit `size` bytes, in `detail`.
 */
int svc_notice_is_failure(const char *msg, char *detail, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* CVN_NOTICE_H */
