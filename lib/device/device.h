/*
 * device.h - the card terminal device library as this library calls it.
 *
 * These twelve functions are not defined here and the library links no
 * device library: the cash-register process loads one first (RTLD_GLOBAL),
 * and the dynamic linker resolves these typed symbols from it when
 * libLedroDll.so is loaded.  Every function returns 0 on success.
 *
 * Mode characters of the Handle_RW* calls: '2' reads from the device into
 * the buffer, '1' writes the buffer to the device.
 */
#ifndef LEDRO_DEVICE_H
#define LEDRO_DEVICE_H

/* Open / close the device; DeviceExit's status is ignored by the library. */
int DeviceInit();
int DeviceExit();

/* Card serial number into the caller's buffer. */
int GetCardNo(char* pCardSn);

/* Card read into a zeroed 27-byte buffer: bytes 8-17 card number (10
   digits), bytes 18-25 card face number.  pAmt is the amount shown. */
int GetCard_CsnCarId(char* pCardData, char* pAmt);

/* PIN entry: the first 8 bytes of the zeroed 9-byte buffer receive the
   encrypted PIN block. */
int GetPin_MiWen(char* pPinBlock, char* pMode);

/* MAC of nLen bytes; the first 4 bytes of pMac (5 zeroed bytes) are the MAC. */
int GetMac(int nLen, unsigned char* pData, unsigned char* pMac);

/* Working keys: 8 key bytes followed by a zero byte. */
int DownLoadWorkkey(char* pPinKey);
int DownLoadMackey(char* pMacKey);

/* Terminal id (8 characters), trace number (6), batch number (6). */
int Handle_RWPosID(char cMode, unsigned char* pPosID);
int Handle_RWPosSeq(char cMode, unsigned char* pPosSeq);
int Handle_RWBatID(char cMode, unsigned char* pBatID);

/* The 28-byte device identity record (offset 0, length 28, 29-byte buffer). */
int Handle_RWDevice(char cMode, int nOffset, int nLen, unsigned char* pBuf);

#endif /* LEDRO_DEVICE_H */
