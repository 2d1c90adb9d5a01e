/* The interface of an extern token module: a shared library that brings its
 * own driver. The design hands a C++ object across (a TokenBase whose
 * virtual functions follow a fixed slot order), which ties a module to one
 * compiler's C++ ABI. Here the module exports a plain C function,
 * newExternTokenBase, which returns a C record: the module's own object and
 * a table of functions in the same slot order, each taking that object
 * first. Records and result codes are those of the rest of the layer.
 *
 *   slot  design (TokenBase)                  here (TavExternDriverOps)
 *    0    destructor                           destroy
 *    1    Open                                 open
 *    2    Close                                close
 *    3    GetDriverInfo                        get_driver_info
 *    4    GetTokenList                         get_token_list
 *    5    GetTokenInfo                         get_token_info
 *    6    CheckForEvent                        check_for_event
 *    7    Login                                login
 *    8    Logout                               logout
 *    9    InitToken                            init_token
 *   10    Defrag                               defrag
 *   11    ChangePIN                            change_pin
 *   12    ReadData                             read_data
 *   13    WriteData                            write_data
 *   14    DeleteData                           delete_data
 */
#ifndef TAVTOKEN_DRIVERS_EXTERN_MODULE_H_
#define TAVTOKEN_DRIVERS_EXTERN_MODULE_H_

#include <stdint.h>

#include "tavtoken/drivers/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The layer's log: printf-style, level 0..12; messages that report an error
 * begin with '!', warnings with '?'. */
typedef void (*TavLogCallback)(int level, const char* format, ...);

typedef struct TavExternDriverOps {
  /* sizeof(TavExternDriverOps) as the module was built: a module built
   * against an older table is recognised by a smaller size. */
  uint32_t size;
  void (*destroy)(void* self);
  uint32_t (*open)(void* self, int32_t base_token_id, const char* type, const char* flags,
                   const char* library_path, const char* versions, const char* install_dir,
                   uint32_t deadline_tick);
  uint32_t (*close)(void* self);
  uint32_t (*get_driver_info)(void* self, int32_t entry_index, TavDriverInfo* out);
  uint32_t (*get_token_list)(void* self, int32_t* count, int32_t* indexes);
  uint32_t (*get_token_info)(void* self, int32_t index, TavTokenInfo* out);
  int32_t (*check_for_event)(void* self, int32_t* index);
  uint32_t (*login)(void* self, int32_t index, const char* pin, int32_t is_so);
  uint32_t (*logout)(void* self, int32_t index);
  uint32_t (*init_token)(void* self, int32_t index, const char* so_pin, const char* new_pin,
                         const char* label);
  uint32_t (*defrag)(void* self, int32_t index);
  uint32_t (*change_pin)(void* self, int32_t index, const char* old_pin, const char* new_pin);
  uint32_t (*read_data)(void* self, int32_t index, const char* application, const char* label,
                        int32_t token_data_index, void* value, int32_t* length);
  uint32_t (*write_data)(void* self, int32_t index, int32_t mode, const char* application,
                         const char* label, const void* value, int32_t length, int32_t replace);
  uint32_t (*delete_data)(void* self, int32_t index, const char* application, const char* label);
} TavExternDriverOps;

typedef struct TavExternDriver {
  void* self;
  const TavExternDriverOps* ops;
} TavExternDriver;

/* Exported by the module as "newExternTokenBase" (the design's decorated
 * C++ name does not exist here). Called with interface version 0x104,
 * build 0xCC and the layer's log. A record with null ops means the module
 * cannot make a driver; otherwise it stays valid until ops->destroy(self). */
typedef TavExternDriver (*TavNewExternTokenBase)(long interface_version, long build,
                                                 TavLogCallback log);

#define TAV_EXTERN_ENTRY_POINT "newExternTokenBase"

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* TAVTOKEN_DRIVERS_EXTERN_MODULE_H_ */
