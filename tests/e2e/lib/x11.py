#!/usr/bin/env python3
"""The X server as the end-to-end tests see it from outside the app (display from $DISPLAY):

  x11.py move X Y | down | up   the pointer and button 1 through the XTEST extension, as a user's
                                hand moves them, so drags the app starts really happen
  x11.py window TITLE           JSON facts of the managed window with that title: its icon sizes,
                                whether it asked for no frame, its minimum size
  x11.py right X Y              a click of button 3 (the right button) at X Y
  x11.py popups                 the number of mapped override-redirect windows (menus, tooltips)
  x11.py key NAME               a press and release of the key with that X keysym name ("Escape")
  x11.py shot FILE [X Y W H]    a PNG of the screen (or of that part of it), as the X server shows it
  x11.py wm                     1 once a window manager runs the screen, else 0
"""
import ctypes
import json
import struct
import sys
import zlib

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
Display = ctypes.c_void_p
Window = Atom = ctypes.c_ulong
x11.XOpenDisplay.restype = Display
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = Window
x11.XDefaultRootWindow.argtypes = [Display]
x11.XInternAtom.restype = Atom
x11.XInternAtom.argtypes = [Display, ctypes.c_char_p, ctypes.c_int]
x11.XGetWindowProperty.argtypes = [Display, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
                                   ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [Display, ctypes.c_int]
x11.XCloseDisplay.argtypes = [Display]
x11.XQueryTree.argtypes = [Display, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                           ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]


class WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


x11.XGetWindowAttributes.argtypes = [Display, Window, ctypes.POINTER(WindowAttributes)]
IS_VIEWABLE = 2
xtst.XTestFakeMotionEvent.argtypes = [Display, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [Display, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [Display, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [Display, ctypes.c_ulong]

ANY_PROPERTY_TYPE = 0
P_MIN_SIZE = 1 << 4


ICONIC_STATE = 3  # WM_STATE's first item for an iconified window


def prop(display, window, name):
    """The property as a list of numbers (32-bit items come as C longs) or bytes, or None."""
    kind, fmt, count, after, data = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    atom = x11.XInternAtom(display, name.encode(), 1)
    if not atom or x11.XGetWindowProperty(display, window, atom, 0, 1 << 24, 0, ANY_PROPERTY_TYPE, ctypes.byref(kind),
                                          ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after),
                                          ctypes.byref(data)) != 0 or not data.value:
        return None
    try:
        if fmt.value == 8:
            return ctypes.string_at(data.value, count.value)
        item = {16: ctypes.c_short, 32: ctypes.c_long}[fmt.value]
        return list(ctypes.cast(data.value, ctypes.POINTER(item * count.value)).contents)
    finally:
        x11.XFree(data)


def window_facts(display, title):
    for window in prop(display, x11.XDefaultRootWindow(display), "_NET_CLIENT_LIST") or []:
        if (prop(display, window, "_NET_WM_NAME") or prop(display, window, "WM_NAME")) != title.encode():
            continue
        icon, sizes = prop(display, window, "_NET_WM_ICON") or [], []
        while len(icon) >= 2:  # width, height, then width * height pixels
            sizes.append([icon[0], icon[1]])
            icon = icon[2 + icon[0] * icon[1]:]
        motif = prop(display, window, "_MOTIF_WM_HINTS") or []
        hints = prop(display, window, "WM_NORMAL_HINTS") or []
        return {
            "iconSizes": sizes,
            # flags bit 1: the decorations field (third) is set; 0 there means no frame at all
            "frameless": len(motif) >= 3 and bool(motif[0] & 2) and motif[2] == 0,
            "minSize": hints[5:7] if len(hints) >= 7 and hints[0] & P_MIN_SIZE else None,
            "iconic": (prop(display, window, "WM_STATE") or [0])[0] == ICONIC_STATE,
        }
    return None


def managed(display):
    """A window manager names its check window on the root, and sets the work area once it has
    taken the screen (after its theme loaded)."""
    root = x11.XDefaultRootWindow(display)
    return prop(display, root, "_NET_SUPPORTING_WM_CHECK") is not None and prop(display, root, "_NET_WORKAREA") is not None


def popups(display):
    root, parent, children, count = Window(), Window(), ctypes.POINTER(Window)(), ctypes.c_uint()
    if not x11.XQueryTree(display, x11.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(parent),
                          ctypes.byref(children), ctypes.byref(count)):
        return 0
    shown = 0
    for i in range(count.value):
        attrs = WindowAttributes()
        if x11.XGetWindowAttributes(display, children[i], ctypes.byref(attrs)) and attrs.override_redirect \
                and attrs.map_state == IS_VIEWABLE:
            shown += 1
    if children:
        x11.XFree(children)
    return shown


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


x11.XGetImage.restype = ctypes.POINTER(XImage)
x11.XGetImage.argtypes = [Display, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
x11.XDisplayWidth.argtypes = x11.XDisplayHeight.argtypes = [Display, ctypes.c_int]


def shot(display, file, area):
    """The screen's pixels (24-bit TrueColor, 32 bits per pixel) written as an RGB PNG."""
    if area is None:
        area = (0, 0, x11.XDisplayWidth(display, 0), x11.XDisplayHeight(display, 0))
    x, y, w, h = area
    image = x11.XGetImage(display, x11.XDefaultRootWindow(display), x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
    if not image:
        sys.exit("x11.py: the screen could not be read")
    im = image.contents
    if im.bits_per_pixel != 32:
        sys.exit(f"x11.py: {im.bits_per_pixel} bits per pixel are not handled")
    width, height, stride = im.width, im.height, im.bytes_per_line
    raw = ctypes.string_at(im.data, stride * height)
    x11.XFree(im.data)
    x11.XFree(image)
    rows = bytearray()
    for r in range(height):
        line = raw[r * stride:r * stride + 4 * width]
        rgb = bytearray(3 * width)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]  # BGRX
        rows += b"\0" + rgb

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(file, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def main(argv):
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("x11.py: cannot open the display")
    if argv[:1] == ["move"] and len(argv) == 3:
        xtst.XTestFakeMotionEvent(display, -1, int(argv[1]), int(argv[2]), 0)
    elif argv in (["down"], ["up"]):
        xtst.XTestFakeButtonEvent(display, 1, argv == ["down"], 0)
    elif argv[:1] == ["right"] and len(argv) == 3:
        xtst.XTestFakeMotionEvent(display, -1, int(argv[1]), int(argv[2]), 0)
        xtst.XTestFakeButtonEvent(display, 3, 1, 0)
        xtst.XTestFakeButtonEvent(display, 3, 0, 0)
    elif argv[:1] == ["key"] and len(argv) == 2:
        code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(argv[1].encode()))
        xtst.XTestFakeKeyEvent(display, code, 1, 0)
        xtst.XTestFakeKeyEvent(display, code, 0, 0)
    elif argv == ["popups"]:
        print(popups(display))
    elif argv == ["wm"]:
        print(1 if managed(display) else 0)
    elif argv[:1] == ["shot"] and len(argv) in (2, 6):
        shot(display, argv[1], tuple(int(v) for v in argv[2:]) if len(argv) == 6 else None)
    elif argv[:1] == ["window"] and len(argv) == 2:
        print(json.dumps(window_facts(display, argv[1])))
    else:
        sys.exit(__doc__)
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)


main(sys.argv[1:])
