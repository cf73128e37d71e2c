// pmfd's socket: a request as pmfadm sends it (NUL-terminated words), and
// the reply pmfadm reads back. A request that decodes must encode to bytes
// that decode to the same request.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "pmf_proto.h"

namespace {

bool same(const pmf::Request &a, const pmf::Request &b)
{
    return a.op == b.op && a.tag == b.tag && a.action == b.action && a.has_retries == b.has_retries &&
           a.retries == b.retries && a.period == b.period && a.level == b.level && a.wait == b.wait &&
           a.signal == b.signal && a.argv == b.argv;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string bytes(reinterpret_cast<const char *>(data), size);
    pmf::Request req;
    std::string why;
    if (pmf::decode_request(bytes, &req, &why)) {
        pmf::Request again;
        if (!pmf::decode_request(pmf::encode_request(req), &again, &why) || !same(req, again))
            abort();
        (void)pmf::valid_tag(req.tag);
    }
    pmf::Reply reply;
    if (pmf::decode_reply(bytes, &reply)) {
        pmf::Reply back;
        if (!pmf::decode_reply(pmf::encode_reply(reply), &back) || back.status != reply.status ||
            back.message != reply.message)
            abort();
    }
    for (const auto &w : zrfuzz::words(data, size))
        (void)pmf::parse_signal(w);
    return 0;
}
