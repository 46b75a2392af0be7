/*
 * The UI library's USB glue. A VM's USB devices, the host's devices the VM process offers
 * it included, come from the VM's own tree (cui::VM::GetUSBDevs, followed per VM through
 * usbDevsChanged); what the process holds once is the host device information layer's
 * list of kinds it follows, which the glue joins USB to. USBLibGlue_Init does that once
 * per process, keeping the kinds already followed; later calls change nothing.
 */
#ifndef RODEVIVEROZ_CUI_USB_LIB_GLUE_H
#define RODEVIVEROZ_CUI_USB_LIB_GLUE_H

namespace cui {

// True when this call did the set-up, false when an earlier one had.
bool USBLibGlue_Init();
bool USBLibGlue_IsInitialized();

} // namespace cui

#endif
