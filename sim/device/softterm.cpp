// Placeholder soft terminal: every device function succeeds and does nothing.
#include "device/device.h"
// The pointer parameters are unnamed and nothing is written through them, here or below: a call
// reports success while the caller's buffers keep what they held, so a caller that reads them must
// have set them beforehand.
int DeviceInit() { return 0; }
int DeviceExit() { return 0; }
int GetCardNo(char*) { return 0; }
int GetCard_CsnCarId(char*, char*) { return 0; }
int GetPin_MiWen(char*, char*) { return 0; }
int GetMac(int, unsigned char*, unsigned char*) { return 0; }
int DownLoadWorkkey(char*) { return 0; }
int DownLoadMackey(char*) { return 0; }
int Handle_RWPosID(char, unsigned char*) { return 0; }
int Handle_RWPosSeq(char, unsigned char*) { return 0; }
int Handle_RWBatID(char, unsigned char*) { return 0; }
int Handle_RWDevice(char, int, int, unsigned char*) { return 0; }
