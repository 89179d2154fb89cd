/*
 * txn_bill.h - the texts and sizes around the transaction record that the
 * purchase, void and refund share with the bill parser.  Nothing here is
 * exported.
 */
#ifndef LEDRO_TXN_BILL_H
#define LEDRO_TXN_BILL_H

#include "common/ledro_internal.h"

#define TXN_BILL_SIZE 149     /* the record as copied out, no terminator */
#define TXN_CRASH_TEXT_LEN 80 /* doubtful-transaction text (a purchase adds a terminator) */
/* Response code (2), TPDU and header (11), MAC text (8): the least an
   answer must hold for its MAC to be checked. */
#define TXN_BILL_MIN_MAC_LEN 21

/* Operation codes that select the transaction-type name. */
#define TXN_TYPE_PURCHASE 1105
#define TXN_TYPE_VOID 3105
#define TXN_TYPE_REFUND 5105

/* Account-type names, 10 GBK bytes each. */
#define TXN_ACCT_NAME_LEN 10
#define TXN_ACCT_PUBLIC "\xB9\xAB\xB9\xB2\xBF\xA8\xD5\xCB\xBB\xA7"  /* 公共卡账户 */
#define TXN_ACCT_VOUCHER "\xCF\xFB\xB7\xD1\xC8\xAF\xD5\xCB\xBB\xA7" /* 消费券账户 */
#define TXN_ACCT_NONE "\xCE\xDE\xC0\xE0\xD0\xCD\xD5\xCB\xBB\xA7"    /* 无类型账户 */

/* Transaction-type names, 4 GBK bytes each. */
#define TXN_TYPE_NAME_LEN 4
#define TXN_NAME_PURCHASE "\xCF\xFB\xB7\xD1" /* 消费 */
#define TXN_NAME_VOID "\xB3\xB7\xCF\xFA"     /* 撤销 */
#define TXN_NAME_REFUND "\xCD\xCB\xBB\xF5"   /* 退货 */

#endif /* LEDRO_TXN_BILL_H */
