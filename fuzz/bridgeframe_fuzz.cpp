// The bridge's frame reader over any byte stream: frames are cut from the
// input as ledro-bridge reads them from its stdin (head, length bound,
// body) and each body is checked; no input may read outside its bytes, and
// an accepted request must hold what its fields said.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bridge/frame.h"

using namespace ledro::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (size - at >= kHeadSize) {
        const Head head = ParseHead(data + at);
        at += kHeadSize;
        if (head.length > kMaxBody || head.length > size - at) break;
        Parsed parsed = ParseBody(head.type, data + at, head.length);
        at += head.length;
        if (!parsed.ok) {
            if (parsed.error == 0 || parsed.message.empty()) abort();
            (void)ErrorFrame(parsed.error, parsed.message);
            if (ErrorEnds(parsed.error)) break;
            continue;
        }
        const Request& r = parsed.request;
        if (r.type == kCall && r.function == kHandle &&
            (r.dest.size() != r.destCapacity || r.destCapacity > kMaxDest ||
             r.src.size() > kMaxSrc))
            abort();
        (void)CallAnswerFrame(0, r.dest, r.src.c_str());
    }
    return 0;
}
