// qvHalcyra: message responders of the device's responder service.
#include "SessionCore.h"
#include "qvhalcy/qvhalcyra.h"

// Shared by the responder and program commands. The answer must match both command and context,
// and no source wildcard is allowed. Callers return false on failure without setting a status, so
// they depend on this call to leave one.
bool qvHalcyra::ServiceCommand(unsigned char nodeType, unsigned char nodeId, unsigned char cmd,
                               unsigned char context, const unsigned char *data, unsigned int n, qvRespFrame *resp,
                               const char *failureText)
{
    return AddressedCommand(nodeType, nodeId, cmd, context, data, n, 2, 0, m_core->timeout, resp, failureText,
                            true);
}

bool qvHalcyra::AddResponder(qvResponder *r)
{
    if (!r) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    // A second add would overwrite the stored handle with a new one, and DeleteResponder could
    // then no longer reach the first entry.
    if (r->Loaded()) {
        SetLastOpStatus(QV_ERR_UNSUPPORTED, "Cannot add the same responder a second time. ");
        return false;
    }
    unsigned char channel = 0;
    r->GetChannelId(&channel);
    qvRespFrame resp;
    if (!ServiceCommand(SD_MSGRESP, channel, CMD_MSGRESP_ADD, NextContext(), r->Buffer(), r->Length(), &resp,
                        "CMD_MSGRESP_ADD failed: "))
        return false;
    unsigned char handle = 0;
    unsigned int got = 0;
    resp.GetRespData(&handle, 1, &got);
    if (got < 1) {
        // Without a handle the responder could never be deleted.
        SetLastOpStatus(QV_ERR_INVALID_MESSAGE, "CMD_MSGRESP_ADD failed: ");
        return false;
    }
    // The handle changes only after the device has accepted the responder, so a failed add leaves
    // the object's handle alone.
    r->ClearOldHandle();
    r->SetHandle(handle);
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvHalcyra::DeleteResponder(qvResponder *r)
{
    if (!r) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    unsigned char channel = 0, handle = 0;
    r->GetChannelId(&channel);
    r->GetHandle(&handle);
    // A four-byte record with zeros after the handle deletes the entry. SetResponderActive sends
    // the same command with two bytes to switch it instead.
    const unsigned char data[4] = {handle, 0, 0, 0};
    qvRespFrame resp;
    if (!ServiceCommand(SD_MSGRESP, channel, CMD_MSGRESP_MODIFY, NextContext(), data, sizeof data, &resp,
                        "CMD_MSGRESP_MODIFY failed: "))
        return false;
    // Zero stands for no handle, so ResponderPresent can then answer without asking the device.
    r->SetHandle(0);
    SetLastOpStatus(QV_OK);
    return true;
}

// Sends the deletion record with handle 0, which names no single responder but covers the
// channel's responders. A null channel object selects channel 0. Responder objects are not touched
// and keep their handles, so ResponderPresent still has to ask the device about them.
bool qvHalcyra::KillResponders(qvChannel *c)
{
    unsigned char channel = 0;
    if (c)
        c->GetNodeId(&channel);
    const unsigned char data[4] = {0, 0, 0, 0};
    qvRespFrame resp;
    if (!ServiceCommand(SD_MSGRESP, channel, CMD_MSGRESP_MODIFY, NextContext(), data, sizeof data, &resp,
                        "CMD_MSGRESP_MODIFY failed: "))
        return false;
    SetLastOpStatus(QV_OK);
    return true;
}

// The return value tells whether the question could be answered, and *present holds the answer; it
// is not written when the method returns false.
bool qvHalcyra::ResponderPresent(qvResponder *r, bool *present)
{
    if (!r || !present) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    unsigned char handle = 0;
    r->GetHandle(&handle);
    if (handle == 0) {
        *present = false;
        SetLastOpStatus(QV_OK);
        return true;
    }
    const unsigned char data[4] = {handle, 0, 0, 0};
    qvRespFrame resp;
    if (!ServiceCommand(SD_MSGRESP, 0, CMD_MSGRESP_GET, NextContext(), data, sizeof data, &resp,
                        "CMD_MSGRESP_GET failed: ")) {
        // The service answers "invalid parameter" for a handle it does not hold.
        unsigned char cmd = 0;
        unsigned int code = 0;
        // A failed command still counts as an answer if the response is for this command and
        // carries that code. Any other failure, such as a timeout, says nothing about the
        // responder and is passed on with its status.
        resp.GetCmd(&cmd);
        resp.GetReturnCode(&code);
        if (cmd != CMD_MSGRESP_GET || code != QV_ERR_INVALID_PARAMETER)
            return false;
        *present = false;
        SetLastOpStatus(QV_OK);
        return true;
    }
    *present = true;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvHalcyra::SetResponderActive(qvResponder *r, bool on)
{
    if (!r) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    if (!r->Loaded()) {
        // The state travels with the next AddResponder.
        r->SetActiveFlag(on);
        SetLastOpStatus(QV_OK);
        return true;
    }
    unsigned char channel = 0, handle = 0;
    r->GetChannelId(&channel);
    r->GetHandle(&handle);
    // The second byte is 1 for on and 2 for off; 0 is what DeleteResponder sends in that place.
    const unsigned char data[2] = {handle, static_cast<unsigned char>(on ? 1 : 2)};
    qvRespFrame resp;
    if (!ServiceCommand(SD_MSGRESP, channel, CMD_MSGRESP_MODIFY, NextContext(), data, sizeof data, &resp,
                        "CMD_MSGRESP_MODIFY failed: "))
        return false;
    SetLastOpStatus(QV_OK);
    return true;
}
