/*
 * The DES unit of the VNC server: VNC authentication encrypts the server's challenge
 * with DES under a key made from the viewer's password. The key convention is VNC's:
 * the password, cut or zero-padded to 8 bytes, is the 64-bit DES key with each byte
 * read least significant bit first.
 *
 * A key schedule is 128 bytes: the 16 round keys in the order they are applied, each
 * as two 32-bit words in host byte order. The first word holds the round key's 6-bit
 * groups 1, 3, 5 and 7, the second groups 2, 4, 6 and 8, one group in the low 6 bits
 * of each byte, the lower-numbered group in the more significant byte. This is the
 * form the configuration stores (Base64 of these 128 bytes).
 *
 * The unit keeps one loaded schedule for the whole process; main thread only.
 */
#ifndef VNC_DES_H
#define VNC_DES_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VNC_DES_SCHEDULE_SIZE 128

enum { VNC_DES_ENCRYPT = 0, VNC_DES_DECRYPT = 1 };

/* Loads a 128-byte schedule as the configuration stores it. */
void VNCDes_LoadKeySchedule(const uint8 schedule[VNC_DES_SCHEDULE_SIZE]);
/* Copies the loaded schedule out. */
void VNCDes_CopyKeySchedule(uint8 schedule[VNC_DES_SCHEDULE_SIZE]);
/* Builds the schedule of an 8-byte key (VNC bit order) for one direction and loads it. */
void VNCDes_MakeKeySchedule(const uint8 key[8], int direction);
/* Transforms one 8-byte block with the loaded schedule (in and out may be the same). */
void VNCDes_CryptBlock(const uint8 in[8], uint8 out[8]);

/* The key of a password as VNC forms it: cut or zero-padded to 8 bytes. */
void VNCDes_PasswordKey(const char *password, uint8 key[8]);

#ifdef __cplusplus
}
#endif

#endif /* VNC_DES_H */
