/* The USB bridge of the capacitive sensor as the still-image driver shows it:
 * the driver's control codes, the bridge's ids and the opcodes of its 64-byte
 * command packets. Shared by the device interface and whatever stands for
 * the reader. */
#ifndef MXI_BRIDGE_H
#define MXI_BRIDGE_H

/* Still-image driver control codes. */
#define MXI_IOCTL_CANCEL_IO 0x80002004u
#define MXI_IOCTL_WAIT_ON_DEVICE_EVENT 0x80002008u
#define MXI_IOCTL_GET_CHANNEL_ALIGN_RQST 0x80002014u
#define MXI_IOCTL_GET_DEVICE_DESCRIPTOR 0x80002018u
#define MXI_IOCTL_RESET_PIPE 0x8000201Cu
#define MXI_IOCTL_GET_USB_DESCRIPTOR 0x80002020u
/* Pipe types of the cancel and reset requests. */
#define MXI_READ_PIPE 1u
#define MXI_WRITE_PIPE 2u

/* The still-image device interface class. */
#define MXI_STILL_IMAGE_CLASS_DATA1 0x6bdd1fc6u
#define MXI_STILL_IMAGE_CLASS_DATA2 0x810fu
#define MXI_STILL_IMAGE_CLASS_DATA3 0x11d0u
#define MXI_STILL_IMAGE_CLASS_DATA4 {0xbe, 0xc7, 0x08, 0x00, 0x2b, 0xe2, 0x09, 0x2f}

/* The bridge: its vendor, a product 0x20xx but never 0x2016. */
#define MXI_VENDOR 0x0483u
#define MXI_EXCLUDED_PRODUCT 0x2016u

/* Command packet opcodes; bit 7 asks for a reply packet. */
#define MXI_OP_READ_REGISTERS 0x82u
#define MXI_OP_WRITE_REGISTERS 0x03u
#define MXI_OP_READ_MEMORY 0x8Bu
#define MXI_OP_WRITE_MEMORY 0x0Au
#define MXI_OP_LOAD_SETTINGS 0x07u
#define MXI_OP_SET_WINDOW 0x08u
#define MXI_OP_LOAD_DEFECTS 0x09u
#define MXI_OP_START_IMAGE 0x0Eu

/* Registers of the bridge. */
#define MXI_REG_START_MOSAIC 0xFCu
#define MXI_REG_START_FRAME 0xFDu
#define MXI_REG_BRIDGE_RESET 0xFEu
#define MXI_REG_READER_ID 0xF3u
/* Chip memory address of the settings table. */
#define MXI_SETTINGS_ADDRESS 0x2000u

#endif
