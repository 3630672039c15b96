// What the exports share with the rest of the library besides the fifteen
// functions of j2534.h.
#pragma once
#include <cstdint>

// GET_DEVICE_INFO: fills the SERIAL_NUMBER entries of the SPARAM_LIST at
// pOutput; J2534_ERR_NOT_SUPPORTED when it holds any other parameter.
int32_t GetDeviceInfo(void *pInput, void *pOutput);

// The process's last error, as PassThruGetLastError describes it.
uint32_t J2534LastError();
