/*
 * The thin device wrappers of the transaction unit: open, close and the
 * card serial number.
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another.
 */
#include "common/ledro_internal.h"
#include "device/device.h"

int LedroInitUnlocked()
{
    return DeviceInit() == 0 ? ERROR_NONE : ERROR_PINPAND_ERROR;
}

int LedroExitUnlocked()
{
    return DeviceExit() == 0 ? ERROR_NONE : ERROR_PINPAND_ERROR;
}

int LedroGetCardSnUnlocked(char* pszCardSn)
{
    return GetCardNo(pszCardSn);
}

int LedroInit()
{
    LEDRO_LOCKED(ERROR_PINPAND_ERROR, LedroInitUnlocked());
}

int LedroExit()
{
    LEDRO_LOCKED(ERROR_PINPAND_ERROR, LedroExitUnlocked());
}

int LedroGetCardSn(char* pszCardSn)
{
    LEDRO_LOCKED(ERROR_PINPAND_ERROR, LedroGetCardSnUnlocked(pszCardSn));
}
