// The HA API's error texts and its paths under the root: apart from the
// calls that need the cluster store (zr_api.cpp), so that a program that
// only names errors and paths links no store.
#include <cstring>
#include <string>

#include "zrha.h"
#include "zr_paths.h"

extern "C" {

// Maps error codes to fixed English texts and builds rooted paths in a caller's buffer; the two
// calls share no state. The texts are string literals, so callers may keep the pointers and must
// not free them, and an unlisted code still gets a text rather than null.
const char *zrha_strerror(int err)
{
    switch (err) {
    case ZRHA_ERR_NOERR:
        return "No error";
    case ZRHA_ERR_NOMEM:
        return "Not enough memory";
    case ZRHA_ERR_HANDLE:
        return "Invalid or closed handle";
    case ZRHA_ERR_INVAL:
        return "Invalid argument";
    case ZRHA_ERR_INTERNAL:
        return "Internal error of the HA API";
    case ZRHA_ERR_ACCESS:
        return "Permission denied";
    case ZRHA_ERR_RG:
        return "No such resource group";
    case ZRHA_ERR_SEQID:
        return "The cluster configuration changed while the handle was open";
    case ZRHA_ERR_RSRC:
        return "No such resource";
    case ZRHA_ERR_RT:
        return "No such resource type";
    case ZRHA_ERR_CLUSTER:
        return "The cluster store cannot be reached";
    case ZRHA_ERR_MEMBER:
        return "The node is not a member of the cluster";
    case ZRHA_ERR_STATE:
        return "The request is not allowed in the current state";
    case ZRHA_ERR_NORGM:
        return "No resource group manager runs on this node";
    case ZRHA_ERR_NOTARGET:
        return "No other node can take the resource group";
    case ZRHA_ERR_PROP:
        return "The object does not define the property";
    case ZRHA_ERR_TIMEOUT:
        return "The cluster store stayed busy past its time-out";
    case ZRHA_ERR_TYPE:
        return "The value does not fit the property's type";
    default:
        return "Unknown HA API error";
    }
}

// Returns the path's length without its terminator, or -1 for a null argument or a buffer too
// small.
int zrha_path(const char *path, char *buf, size_t size)
{
    if (path == nullptr || buf == nullptr)
        return -1;
    std::string full = zr::rooted(path);
    // The terminator needs room too: a 20-character result fits a size of 21 and returns 20, while
    // a size of 20 gives -1 and leaves buf untouched.
    if (full.size() + 1 > size)
        return -1;
    memcpy(buf, full.c_str(), full.size() + 1);
    return static_cast<int>(full.size());
}

} // extern "C"
