/*
 * The two three-byte prefixes (organisationally unique identifiers) under which this
 * system's virtual network adapters take their MAC addresses. Every part that assigns or
 * checks adapter addresses uses these and no others.
 *
 * - Static prefix: the host's own adapter on network n is the prefix followed by 0xC0,
 *   0x00, n; manually assigned guest addresses have a fourth byte below 0x40.
 * - Generated prefix: automatically assigned guest addresses.
 *
 * Both are locally administered unicast prefixes (bit 1 of the first byte set, bit 0
 * clear), so they can never collide with an address burnt into real hardware.
 */
#ifndef LANX_OUI_H
#define LANX_OUI_H

#define LANX_OUI_STATIC_0 0x02
#define LANX_OUI_STATIC_1 0x5A
#define LANX_OUI_STATIC_2 0x56
#define LANX_OUI_GENERATED_0 0x02
#define LANX_OUI_GENERATED_1 0x5A
#define LANX_OUI_GENERATED_2 0x47

#define LANX_OUI_STATIC_INIT { LANX_OUI_STATIC_0, LANX_OUI_STATIC_1, LANX_OUI_STATIC_2 }
#define LANX_OUI_GENERATED_INIT \
   { LANX_OUI_GENERATED_0, LANX_OUI_GENERATED_1, LANX_OUI_GENERATED_2 }

/* The host adapter's fourth and fifth bytes under the static prefix. */
#define LANX_OUI_HOST_BYTE3 0xC0
#define LANX_OUI_HOST_BYTE4 0x00

#endif
