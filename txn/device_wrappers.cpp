/*
 * The thin device wrappers of the transaction unit: open, close and the
 * card serial number.
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another.
 */
#include "common/ledro_internal.h"
#include "device/device.h"

static int LedroInitUnlocked()
{
    return DeviceInit() == 0 ? ERROR_NONE : ERROR_PINPAND_ERROR;
}

int LedroInit()
{
    Ledro_Lock();
    int nRet = LedroInitUnlocked();
    Ledro_Unlock();
    return nRet;
}

static int LedroExitUnlocked()
{
    return DeviceExit() == 0 ? ERROR_NONE : ERROR_PINPAND_ERROR;
}

int LedroExit()
{
    Ledro_Lock();
    int nRet = LedroExitUnlocked();
    Ledro_Unlock();
    return nRet;
}

static int LedroGetCardSnUnlocked(char* CardNo)
{
    return GetCardNo(CardNo);
}

int LedroGetCardSn(char* CardNo)
{
    Ledro_Lock();
    int nRet = LedroGetCardSnUnlocked(CardNo);
    Ledro_Unlock();
    return nRet;
}
