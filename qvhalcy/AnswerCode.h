// The return code of a response frame, as the library's commands judge it.
#pragma once
#include "qvhalcy/qvframe.h"

namespace qvh {

// An answer too short to carry a return code is no answer to trust: it
// counts as an invalid length.
inline unsigned int AnswerCode(const qvRespFrame &resp)
{
    unsigned short length = 0;
    resp.GetDataLength(&length);
    unsigned int code = 0;
    resp.GetReturnCode(&code);
    return length < 8 ? static_cast<unsigned int>(QV_ERR_INVALID_LENGTH) : code;
}

} // namespace qvh
