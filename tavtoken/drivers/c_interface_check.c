/* Compiled as C when the build is configured: the records and the
 * extern-module interface are plain C, with the sizes the layer uses. */
#include "tavtoken/drivers/extern_module.h"
#include "tavtoken/drivers/records.h"

_Static_assert(sizeof(TavDriverInfo) == 1035, "DriverInfo is 1035 bytes");
_Static_assert(sizeof(TavTokenInfo) == 812, "TokenInfo is 812 bytes");
_Static_assert(sizeof(TavExternDriverOps) == sizeof(void*) + 15 * sizeof(void (*)(void)),
               "one function per slot of the design's TokenBase");

int main(void) { return 0; }
