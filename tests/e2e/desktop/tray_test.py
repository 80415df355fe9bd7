#!/usr/bin/python3
# The tray as a StatusNotifier host sees it: the real program with its window under Xvfb, on a
# private session bus (dbus-run-session) where a dbusmock object stands in for the host's
# org.kde.StatusNotifierWatcher. Checks the registration, the tooltip and icon (the page's logo),
# the left click, the menu read through com.canonical.dbusmenu, and quitting from the menu.
import os
import shutil
import subprocess
import sys
import tempfile
import time

import dbus
import dbusmock
import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402

SKIP = 77
passed = failed = 0


def check(ok, what, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok   {what}")
    else:
        failed += 1
        print(f"FAIL {what} {detail}")


# Limits only stop a hang: several times what a busy 2-core machine takes.
HANG_S = 90.0


def wait_for(fn, what, timeout=HANG_S):
    end = time.time() + timeout
    last = None
    while time.time() < end:
        try:
            last = fn()
            if last:
                return last
        except dbus.DBusException as e:
            last = e
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}: {last}")


# The page's logo at the sizes the program embeds, scaled as the build scales it (gdk-pixbuf).
LOGO_SIZES = [16, 22, 24, 32, 48, 64]
LOGO = os.path.join(os.environ.get("ORVANE_SOURCE_DIR", ""), "web/public/logo-orvane.png")


def logo_argb(size):
    scaled = GdkPixbuf.Pixbuf.new_from_file(LOGO).scale_simple(size, size, GdkPixbuf.InterpType.HYPER)
    data, stride = scaled.get_pixels(), scaled.get_rowstride()
    out = bytearray()
    for y in range(size):
        row = data[y * stride:y * stride + size * 4]
        for x in range(0, size * 4, 4):
            out += bytes([row[x + 3], row[x], row[x + 1], row[x + 2]])
    return bytes(out)


def save_argb(argb, size, path):
    rgba = bytearray()
    for x in range(0, len(argb), 4):
        rgba += bytes([argb[x + 1], argb[x + 2], argb[x + 3], argb[x]])
    GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgba)), GdkPixbuf.Colorspace.RGB, True, 8, size, size,
                                    size * 4).savev(path, "png", [], [])


program = os.environ.get("ORVANE_UPLOADER", "")
if not os.path.exists(program) or not os.path.exists("/usr/bin/Xvfb") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
    print("skipped: program, Xvfb or the private session bus missing")
    sys.exit(SKIP)

base = os.environ.get("ORVANE_TEST_TMP") or tempfile.gettempdir()
os.makedirs(base, exist_ok=True)
root = tempfile.mkdtemp(prefix="desktop-tray-", dir=base)
env = dict(os.environ)
for key, sub in [("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                 ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime")]:
    os.makedirs(os.path.join(root, sub), mode=0o700, exist_ok=True)
    env[key] = os.path.join(root, sub)
env.pop("WAYLAND_DISPLAY", None)
env["NO_AT_BRIDGE"] = "1"
env["LANG"] = "pt_BR.UTF-8"
env["API_URL"] = "http://127.0.0.1:9/"

def start_xvfb():
    """A fresh Xvfb on a free display that answers; a display another server took meanwhile is
    skipped. (Its -displayfd hand-over failed now and then while other tests ran.)"""
    xvfb_log = open(os.path.join(root, "xvfb.log"), "a")
    number = 40 + os.getpid() % 200
    for _ in range(20):
        number += 1
        if os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        display = f":{number}"
        # -noreset: when the first program quits, the server would reset as its last client
        # leaves, and the next program, started meanwhile, would find no display.
        proc = subprocess.Popen(["/usr/bin/Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
                                stdout=subprocess.DEVNULL, stderr=xvfb_log)
        for _ in range(300):
            if proc.poll() is not None:
                break
            probe = subprocess.run(["/usr/bin/xwininfo", "-root", "-display", display], capture_output=True)
            if probe.returncode == 0:
                return proc, display
            time.sleep(0.1)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    raise RuntimeError("Xvfb did not start; see " + xvfb_log.name)


xvfb, env["DISPLAY"] = start_xvfb()

bus = dbus.SessionBus()
watcher = dbusmock.DBusTestCase.spawn_server("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                             "org.kde.StatusNotifierWatcher", system_bus=False,
                                             stdout=subprocess.DEVNULL)
mock = dbus.Interface(bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"), dbusmock.MOCK_IFACE)
mock.AddMethod("org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", "s", "", "")
signals_log = open(os.path.join(root, "signals.txt"), "w")
monitor = subprocess.Popen(["dbus-monitor", "--session", "type='signal',interface='org.kde.StatusNotifierItem'"],
                           stdout=signals_log, stderr=subprocess.DEVNULL)

app_log = open(os.path.join(root, "program.log"), "w")
app = subprocess.Popen([program], env=env, stdout=app_log, stderr=subprocess.STDOUT)


def window_state():
    out = subprocess.run(["/usr/bin/xwininfo", "-name", "Orvane Uploader"], env=env, capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return None


def layout(menu):
    _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    items = []
    for child in children:
        cid, props, _ = child
        if props.get("type") == "separator":
            items.append((int(cid), "-", True))
        else:
            items.append((int(cid), str(props.get("label", "")), bool(props.get("enabled", True))))
    return items


def tooltip_text(props):
    _, _, title, body = props.Get("org.kde.StatusNotifierItem", "ToolTip")
    return str(title) + ("\n" + str(body) if body else "")


code = 1
try:
    # A loaded machine (the whole suite at once) can take a while to bring the window up.
    calls = wait_for(lambda: [c for c in mock.GetCalls() if c[1] == "RegisterStatusNotifierItem"], "the registration",
                     timeout=120.0)
    name = str(calls[0][2][0])
    check(name == f"org.kde.StatusNotifierItem-{app.pid}-1", "the item registers its own bus name with the watcher", name)

    item = bus.get_object(name, "/StatusNotifierItem")
    props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
    sni = dbus.Interface(item, "org.kde.StatusNotifierItem")
    check(tooltip_text(props) == "Orvane Uploader", "the first tooltip is the program's name", tooltip_text(props))
    pixmaps = props.Get("org.kde.StatusNotifierItem", "IconPixmap")
    sizes = [(int(p[0]), int(p[1]), len(p[2])) for p in pixmaps]
    check(sizes == [(n, n, n * n * 4) for n in LOGO_SIZES], "the icon comes at the embedded sizes", repr(sizes))
    # ARGB in network order; each size is the page's logo as the build scaled it.
    unlike = [int(p[0]) for p in pixmaps if bytes(int(b) for b in p[2]) != logo_argb(int(p[0]))]
    check(not unlike, "each pixmap is the page's logo", f"differ at {unlike}")
    for p in pixmaps:
        save_argb(bytes(int(b) for b in p[2]), int(p[0]), os.path.join(root, f"tray-pixmap-{int(p[0])}.png"))
    check(str(props.Get("org.kde.StatusNotifierItem", "IconName")) == "",
          "not installed, the item names no theme icon", repr(props.Get("org.kde.StatusNotifierItem", "IconName")))
    menu_path = str(props.Get("org.kde.StatusNotifierItem", "Menu"))
    menu = dbus.Interface(bus.get_object(name, menu_path), "com.canonical.dbusmenu")

    items = wait_for(lambda: layout(menu), "the menu")
    labels = [i[1] for i in items]
    check(labels == ["🔼 Mostrar Janela", "🔽 Esconder Janela", "-", "📁 Ver Fila (vazia)", "⏸️ Pausar Uploads", "-", "❌ Sair"],
          "the idle menu has its seven entries", repr(labels))
    by_label = {i[1]: i[0] for i in items}

    wait_for(lambda: window_state() == "IsViewable", "the window")
    menu.Event(by_label["🔽 Esconder Janela"], "clicked", dbus.String("", variant_level=1), 0)
    wait_for(lambda: window_state() == "IsUnMapped", "the window to hide")
    check(True, "the menu's hide entry hides the window")
    sni.Activate(0, 0)
    wait_for(lambda: window_state() == "IsViewable", "the window to come back")
    check(True, "Activate (the left click) shows the window")

    menu.Event(by_label["⏸️ Pausar Uploads"], "clicked", dbus.String("", variant_level=1), 0)
    text = wait_for(lambda: (lambda t: t if "PAUSADO" in t else None)(tooltip_text(props)), "the paused tooltip")
    check(text == "Orvane Uploader - ⏸️ PAUSADO\n0 na fila", "the tooltip follows the paused state", repr(text))
    items = wait_for(lambda: (lambda l: l if len(l) == 13 else None)(layout(menu)), "the full menu")
    labels = [i[1] for i in items]
    check(labels[4] == "▶️ Continuar Uploads" and labels[6].startswith("⚙️ Workers: PAUSADO"),
          "the menu is rebuilt for the paused state", repr(labels))
    check(all(not i[2] for i in items[6:11]), "its information lines are disabled")
    # The bus monitor writes the signal when it comes, not at once.
    try:
        announced = wait_for(lambda: "member=NewToolTip" in open(signals_log.name).read(), "NewToolTip")
    except RuntimeError:
        announced = False
    check(announced, "the change is announced with NewToolTip")

    quit_id = {i[1]: i[0] for i in items}["❌ Sair"]
    menu.Event(quit_id, "clicked", dbus.String("", variant_level=1), 0)
    try:
        status = app.wait(timeout=HANG_S)
    except subprocess.TimeoutExpired:
        status = "still running"
    check(status == 0, "\"Sair\" ends the program with status 0", repr(status))

    # No host on the bus: the program runs on with its window, and says so once.
    watcher.terminate()
    watcher.wait(timeout=10)
    # Installed this time (the icon theme under the user's data folder holds the logo): the item
    # names the theme's icon as well.
    icon_dir = os.path.join(env["XDG_DATA_HOME"], "icons/hicolor/48x48/apps")
    os.makedirs(icon_dir, exist_ok=True)
    shutil.copy(os.path.join(os.environ.get("ORVANE_BUILD_DIR", ""), "context/icons/hicolor/48x48/apps/orvane-uploader.png"),
                icon_dir)
    out_path = os.path.join(root, "no-host.out")
    with open(out_path, "w") as out:
        app = subprocess.Popen([program], env=env, stdout=out, stderr=subprocess.STDOUT)
    wait_for(lambda: window_state() == "IsViewable", "the window without a host", timeout=120.0)
    no_host = "[Tray] - nenhum host de bandeja no barramento; o programa segue sem ícone visível"
    wait_for(lambda: no_host in open(out_path, encoding="utf-8").read(), "the line on the missing host")
    time.sleep(1.5)
    check(open(out_path, encoding="utf-8").read().count(no_host) == 1 and app.poll() is None,
          "without a host the program runs on and logs it once")
    name = f"org.kde.StatusNotifierItem-{app.pid}-1"
    menu = dbus.Interface(wait_for(lambda: bus.get_object(name, "/MenuBar"), "the item"), "com.canonical.dbusmenu")
    props = dbus.Interface(bus.get_object(name, "/StatusNotifierItem"), "org.freedesktop.DBus.Properties")
    icon_name = str(wait_for(lambda: props.Get("org.kde.StatusNotifierItem", "IconName") or "-", "the item's icon name"))
    check(icon_name == "orvane-uploader", "installed, the item names the theme's icon too", icon_name)
    # Its quit entry by its mark: the first program's page may have switched the stored language
    # to the web view's own (English where the system lacks the pt_BR locale).
    quit_id = wait_for(lambda: next((i[0] for i in layout(menu) if i[1].startswith("❌ ")), None), "the quit entry")
    menu.Event(quit_id, "clicked", dbus.String("", variant_level=1), 0)
    check(app.wait(timeout=HANG_S) == 0, "its menu still quits with status 0")
    print(f"{passed} passed, {failed} failed")
    code = 1 if failed else 0
except Exception as e:  # a failed step counts once; the rest is skipped
    print(f"FAIL {e}")
    print(f"{passed} passed, {failed + 1} failed")
    app_log.flush()
    print("display", env.get("DISPLAY"))
    for log_name in (app_log.name, os.path.join(root, "xvfb.log"), os.path.join(root, "no-host.out")):
        if not os.path.exists(log_name):
            continue
        with open(log_name) as f:
            print(f"{os.path.basename(log_name)} (end):\n" + "".join(f.readlines()[-30:]))
finally:
    for p in (app, monitor, watcher, xvfb):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
# A passing run leaves nothing behind; a failing one keeps its files to look at.
# The web view's helper processes may still write their caches a moment after the program ends.
if code == 0 and not os.environ.get("ORVANE_KEEP_TEST_DIRS"):
    for _ in range(20):
        shutil.rmtree(root, ignore_errors=True)
        if not os.path.exists(root):
            break
        time.sleep(0.1)
sys.exit(code)
