// zrds_props_internal.h - what the property module's sources share: the
// three process-wide HA API handles, the value conversions of the
// overrides, and the record of what the library allocated itself.
#ifndef ZRDS_PROPS_INTERNAL_H
#define ZRDS_PROPS_INTERNAL_H

#include <cstddef>
#include <functional>

#include "zrds.h"

namespace zrds_props {

// The handles of the resource group, the resource type and the resource;
// nullptr while closed.
extern zrha_resourcegroup_t rg_handle;
extern zrha_resourcetype_t rt_handle;
extern zrha_resource_t rs_handle;

// Closes the resource, type and group handles, in that order.
void close_handles();

// name=value: *name and *value point into one new copy (freed through
// *name). 0, or -1 for an absent text, a failed copy or no '='.
int str_kv(const char *text, char **name, char **value);
// One decimal integer as "%d" reads it (leading white space and a sign,
// text after the number ignored), refusing what does not fit an int.
enum { SCAN_OK, SCAN_EMPTY, SCAN_NOT_A_NUMBER, SCAN_OUT_OF_RANGE };
int scan_int(const char *text, int *out);
// 0 converted or nothing to convert (absent, empty, white space only:
// *out untouched); 1 not a number or past an int (logged).
int str_to_int(const char *text, int *out);
int str_to_bool(const char *text);
int str_to_rgmode(const char *text);
// 0 (*out a new list in one allocation, or nullptr for an absent or empty
// text); 2 out of memory (logged, *out nullptr).
int str_to_strarray(const char *text, zrha_str_array_t **out);
// A new empty list (count 0) or nullptr when out of memory.
zrha_str_array_t *new_empty_strarray();

// Ownership of what the library allocated for a record field: `field` is
// the address of the field inside a record, `release` frees the
// allocation. Owning a field again releases what it owned before.
void own_field(void *field, std::function<void()> release);
// Releases (and forgets) what the fields inside [rec, rec + size) own.
void release_owned(const void *rec, std::size_t size);

// Frees an entry array made by zrds_process_r_sys_prop_port_list, with
// its host records.
void free_port_entries(zrds_port_entry_t *entries, std::size_t count);

} // namespace zrds_props

#endif // ZRDS_PROPS_INTERNAL_H
