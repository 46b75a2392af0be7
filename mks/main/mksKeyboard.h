/*
 * The MKS key path: every host key passes here on its way to the guest. It keeps the
 * 512-bit table of scan codes that are down, recognises the console's hot keys and the
 * UI's hooked keys before the guest sees them, emulates key repeat for the guest,
 * injects key sequences (Ctrl+Alt+Del and keys requested by the UI), releases every key
 * at ungrab, and holds the LED, typematic and bell state the server sends.
 *
 * Scan codes are 0-511: 0-255 plain set-1 make codes, 256 + c the code c after an 0xE0
 * prefix, 256 alone Pause. Codes outside that range come from outside (hooked-key lists,
 * key requests, keymap preferences) and are refused with a log line.
 *
 * The path reaches the rest of the console only through an MKSKeyEnv record (the core
 * installs the default one; tests and other roles may install their own). One process-
 * wide state, MKS thread only. Texts returned by the hot-key text functions belong to
 * the caller's buffers.
 */
#ifndef MKS_KEYBOARD_H
#define MKS_KEYBOARD_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MKS_KEY_CODES 512

/* Modifier bits of key sequences and hooked keys. */
#define MKS_KEYMOD_ALT   1
#define MKS_KEYMOD_CTRL  2
#define MKS_KEYMOD_SHIFT 4
#define MKS_KEYMOD_GUI   8

/* Hot-key modifier slots: -1 any, 0 must be up, 1 must be down. */
enum {
   MKS_HK_CONTROL, MKS_HK_RCONTROL, MKS_HK_LCONTROL,
   MKS_HK_SHIFT, MKS_HK_RSHIFT, MKS_HK_LSHIFT,
   MKS_HK_ALT, MKS_HK_RALT, MKS_HK_LALT,
   MKS_HK_GUI, MKS_HK_RGUI, MKS_HK_LGUI,
   MKS_HK_COUNT
};

typedef struct MKSHotKeyConfig {
   int mods[MKS_HK_COUNT];
   Bool disableHotkeyDelete;
   Bool disableHotkeyInsert;
   Bool disableHotkeyEscape;
   Bool disableExitFullScreenOnHotkeyRelease;
   Bool allowKeyboardUngrab;
   Bool disableHotkeys;    /* "mks.disableHotkeys": the modifier state is always 0 */
   Bool swapAlt;           /* "mks.keyboard.swapAlt" */
} MKSHotKeyConfig;

/*
 * What the key path needs of the console. Every slot must be set; the default record
 * (MKSKB_DefaultEnv) reaches the MKS core, the role and the host keyboard.
 */
typedef struct MKSKeyEnv {
   const char *name;
   int (*state)(void);                      /* the core state (0 off, 1 full screen, ...) */
   Bool (*xConnected)(void);                /* the X display is connected */
   Bool (*grabbed)(void);                   /* the console holds the input grab */
   void (*send)(uint16 code, Bool down);    /* the role's key hook towards the server */
   void (*hardUngrab)(void);                /* MKS_Ungrab (TRUE) */
   void (*leaveFullScreen)(void);           /* leave full screen */
   void (*requestFullScreen)(void);         /* MKS_RequestFullScreen */
   void (*publishTab)(void);                /* "mks/tabKeyEvent" := 15 */
   void (*publishHooked)(const char *text); /* "uiHookedKeys/pressed" := text */
   void (*setHostLEDs)(int bits);           /* MKSHostKeyboard_SetLEDs */
   void (*hostBell)(void);                  /* the X bell at base volume, flushed */
   void (*viewerLEDs)(int bits);            /* every viewer's LED state */
   void (*viewerTypematic)(int enabled, int delay, int period);
   void (*viewerBell)(int a, int b, int c);
   uint64 (*nowUS)(void);                   /* microsecond clock of the key repeat */
} MKSKeyEnv;

const MKSKeyEnv *MKSKB_DefaultEnv(void);
/* NULL installs the default record. */
void MKSKB_SetEnv(const MKSKeyEnv *env);
/* The default record's send slot: the role installs its key hook here (NULL drops). */
void MKSKB_SetSendHook(void (*fn)(uint16 code, Bool down));
/* Applies the generic-modifier rule (0 forces both sides to 0, 1 sets them to -1). */
void MKSKB_SetHotKeyConfig(const MKSHotKeyConfig *config);
void MKSKB_GetHotKeyConfig(MKSHotKeyConfig *config);
/* Resets all key state (power-on). */
void MKSKB_PowerOn(void);

void MKS_KeyEvent(uint16 code, Bool down);
void MKS_ProcessKeyEvent(uint16 code, Bool down, Bool hotKeys);
void MKSKB_ReleaseAllKeys(void);
void MKS_SendKeySequence(uint16 key, uint32 mods);
void MKS_SendCtrlAltDel(Bool keypad);
int MKSHotKeyModifiersState(void);
Bool MKSKB_IsKeyDown(uint16 code);

/*
 * The hooked-key list: pairs "key,modifiers" separated by ';' (each read as C integers).
 * Unparsable pairs and keys outside 0-511 are logged and skipped. Returns the number of
 * entries taken. NULL or empty clears the list.
 */
int MKSKB_SetHookedKeys(const char *list);

/* Hot-key texts for the grab hint; size is the caller's buffer (128 or 256 bytes). */
void MKSGetHotKeyPrefix(char *buf, size_t size);
void MKSGetUngrabKeys(char *buf, size_t size);
void MKSGetEnterFullScreenKeys(char *buf, size_t size);
void MKSGetLeaveFullScreenKeys(char *buf, size_t size);

/* LED, typematic and bell state from the server. */
void MKS_SetLEDs(int bits);
void MKS_ClientSetLEDs(int bits);
int MKS_GetLEDs(void);
void MKS_SetTypematicInfo(int enabled, int delay, int period);
void MKS_ClientSetTypematicInfo(int enabled, int delay, int period);
void MKS_Beep(int a, int b, int c);

/* Key repeat for the guest, driven by the core's tick. */
Bool MKSKB_TypematicEnabled(void);
Bool MKSKeyFirstRepeatDue(void);
void MKSKeyRepeat(void);

#ifdef __cplusplus
}
#endif

#endif /* MKS_KEYBOARD_H */
