/*
 * The thin device wrappers of the transaction unit: open, close and the
 * card serial number.
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another.
 */
#include "common/ledro_internal.h"
#include "device/device.h"

int LedroInit()
{
    LEDRO_RETURN_LOCKED(int, DeviceInit() == 0 ? ERROR_NONE : ERROR_PINPAND_ERROR);
}

int LedroExit()
{
    LEDRO_RETURN_LOCKED(int, DeviceExit() == 0 ? ERROR_NONE : ERROR_PINPAND_ERROR);
}

int LedroGetCardSn(char* CardNo)
{
    LEDRO_RETURN_LOCKED(int, GetCardNo(CardNo));
}
