/*
 * The thin device wrappers of the transaction unit: open, close and the
 * card serial number.
 */
#include "common/ledro_internal.h"
#include "device/device.h"

int LedroInit()
{
    return DeviceInit() == 0 ? ERROR_NONE : ERROR_PINPAND_ERROR;
}

int LedroExit()
{
    return DeviceExit() == 0 ? ERROR_NONE : ERROR_PINPAND_ERROR;
}

int LedroGetCardSn(char* CardNo)
{
    return GetCardNo(CardNo);
}
