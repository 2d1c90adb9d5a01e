/* The records the token layer hands out about drivers and tokens. Byte-exact
 * (applications and outside modules copy them by size), and plain C, since
 * outside modules built as C fill them too. */
#ifndef TAVTOKEN_DRIVERS_RECORDS_H_
#define TAVTOKEN_DRIVERS_RECORDS_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1035 bytes. */
typedef struct TavDriverInfo {
  char typeName[256];    /* class type name, "PKCS11/n" */
  char deviceName[256];  /* "(default)" for an unnamed device */
  char libraryName[260];
  uint8_t reserved;      /* 0 */
  uint8_t entryChosen;   /* the driver chose this catalogue entry */
  uint8_t open;          /* its library is loaded and usable */
  char status[260];      /* "[present/tokens]" while open, else empty */
} TavDriverInfo;

/* 812 bytes. */
typedef struct TavTokenInfo {
  char name[256];          /* token label */
  char manufacturer[256];  /* may be empty */
  int32_t driverIndex;     /* filled by the multiplexer */
  int32_t minPinLength;    /* -1 = unknown */
  int32_t maxPinLength;    /* -1 = unknown */
  uint8_t loggedIn;
  uint8_t pinCachedLoggedOut; /* a PIN is cached but the token is logged out */
  uint8_t error;              /* the last driver call failed */
  uint8_t noPinNeeded;
  /* Who asks for the PINs: of a change (0 our dialog, 3 the device, else
   * the driver), of a login (0 ask all, 2 logon only, 3 the device, -1 the
   * driver), of an initialisation (0 our dialog, 1 the dialog without PIN
   * fields, 3 a message only, else the driver). */
  int32_t changePinMode;
  int32_t loginPinMode;
  int32_t initPinMode;
  uint8_t soPinUsed;
  uint8_t canInitialize;
  uint8_t fill[2];
  int32_t initialized;  /* 1, 0, or -1 unknown */
  uint8_t rest[264];    /* zero */
} TavTokenInfo;

#ifdef __cplusplus
}  /* extern "C" */

#include <cstddef>

static_assert(sizeof(TavDriverInfo) == 1035);
static_assert(offsetof(TavDriverInfo, libraryName) == 512);
static_assert(offsetof(TavDriverInfo, reserved) == 772);
static_assert(offsetof(TavDriverInfo, status) == 775);
static_assert(sizeof(TavTokenInfo) == 812);
static_assert(offsetof(TavTokenInfo, driverIndex) == 512);
static_assert(offsetof(TavTokenInfo, loggedIn) == 524);
static_assert(offsetof(TavTokenInfo, changePinMode) == 528);
static_assert(offsetof(TavTokenInfo, soPinUsed) == 540);
static_assert(offsetof(TavTokenInfo, initialized) == 544);

namespace murk::tavtoken {
using DriverInfo = TavDriverInfo;
using TokenInfo = TavTokenInfo;
}  // namespace murk::tavtoken
#endif

#endif /* TAVTOKEN_DRIVERS_RECORDS_H_ */
