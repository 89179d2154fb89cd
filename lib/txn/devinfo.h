/*
 * devinfo.h - the device identity record as the operations read it
 * (devinfo.cpp).  Nothing here is exported.
 */
#ifndef LEDRO_TXN_DEVINFO_H
#define LEDRO_TXN_DEVINFO_H

#include "txn/txn_common.h"

/*
 * Reads the device identity record as GetDevInfo(bCheck) does (the stored
 * trace number advanced) into cleared texts and makes the hex texts of the
 * terminal id and the call's merchant id.  Logs "GetDevInfo error!" and
 * returns 5 when the read fails, else 0.
 */
LEDRO_HIDDEN int Txn_ReadIdentity(const LedroCall* pCall, TxnIdentity* pId, int bCheck);

/*
 * Reads the device identity record without taking a trace number: the
 * terminal id (8 digits) and batch number (6) into szPosID and szBatch.
 * Returns 0, or 1 when no valid record can be read.
 */
LEDRO_HIDDEN int Txn_PeekIdentity(char* szPosID /* TXN_POSID_SIZE */,
                                  char* szBatch /* TXN_SEQ_SIZE */);

#endif /* LEDRO_TXN_DEVINFO_H */
