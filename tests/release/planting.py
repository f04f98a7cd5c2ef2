#!/usr/bin/env python3
"""DLL planting test: Update.exe in a Downloads folder with DLLs dropped beside it, under Wine.

    planting.py --build build/win64 [--build build/win32 ...] --devsim build/linux/tools/devsim/devsim
                --image res/TolmUpdate.bin [--out DIR] [--program x64=Update.exe ...]

--program ARCH=EXE takes that architecture's Update.exe from elsewhere (a release) instead of the
build folder; the marker DLL and the old program still come from the build folder.

For each build, the test's marker DLL (it writes "<its path>.loaded" when loaded) is copied beside
the program as comctl32.dll (an import of the unguarded program) and as uxtheme.dll (which the
common controls load by name), and Wine is told to prefer such native DLLs. Update.exe must then
update the simulated camera as usual with no marker appearing; the same folder with the program's
old import table and DLL search (Update_unprotected.exe) must show the markers, so that the test
can fail. The last line is "N passed, N failed".
"""
import argparse
import glob
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import run_e2e  # noqa: E402

PLANTED = ["comctl32.dll", "uxtheme.dll"]
PREFER_NATIVE = "comctl32,uxtheme=n,b;mscoree,mshtml="
# The old program may fail to open its window once its common controls are a stranger's DLL.
UNPROTECTED_SECONDS = 20


def plant(folder, exe, dll, names):
    os.makedirs(folder, exist_ok=True)
    shutil.copy(exe, folder)
    for name in names:
        shutil.copy(dll, os.path.join(folder, name))
    return os.path.join(folder, os.path.basename(exe))


def markers(folder):
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(folder, "*.loaded")))


def arch_of(build):
    return "x86" if "32" in os.path.basename(os.path.normpath(build)) else "x64"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", action="append", required=True, help="a Windows build folder")
    p.add_argument("--devsim", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--out", default="planting-output")
    p.add_argument("--program", action="append", default=[], help="ARCH=EXE: the Update.exe to test")
    args = p.parse_args()
    programs = dict(item.split("=", 1) for item in args.program)
    builds = [os.path.abspath(b) for b in args.build]
    probe = os.path.join(builds[0], "tests", "e2e", "kx_probe.exe")
    e2e_args = argparse.Namespace(exe=None, exe32=None, probe=probe, devsim=os.path.abspath(args.devsim),
                                  image=os.path.abspath(args.image), out=args.out)
    suite = run_e2e.Suite(e2e_args, [])
    suite.wine.env["WINEDLLOVERRIDES"] = PREFER_NATIVE
    passed = failed = 0

    def case(name, body):
        nonlocal passed, failed
        print("--- %s" % name, flush=True)
        started = time.monotonic()
        try:
            body()
            print("    ok (%.1f s)" % (time.monotonic() - started), flush=True)
            passed += 1
        except Exception as e:
            suite.screenshot("failed-" + name)
            print("    FAILED: %s" % e, flush=True)
            failed += 1
        finally:
            suite.cleanup_apps()

    try:
        suite.wine.start()
        for build in builds:
            arch = arch_of(build)
            dll = os.path.join(build, "tests", "release", "kx_plant.dll")

            def protected(build=build, arch=arch, dll=dll):
                tag = "planted-" + arch
                # update_ok runs the program in this folder, as a double-click in Downloads does.
                program = programs.get(arch, os.path.join(build, "app", "Update.exe"))
                exe = plant(suite.workdir("ok-" + tag), program, dll, PLANTED)
                suite.update_ok(exe, tag)
                found = markers(os.path.dirname(exe))
                run_e2e.check(not found, "planted DLLs were loaded: %s" % ", ".join(found))

            def unprotected(build=build, arch=arch, dll=dll):
                # One name at a time: a stranger's comctl32 can keep the window from opening, and
                # with it the later load of uxtheme.
                for name in PLANTED:
                    folder = suite.workdir("unprotected-%s-%s" % (arch, name))
                    exe = plant(folder, os.path.join(build, "tests", "release", "Update_unprotected.exe"),
                                dll, [name])
                    app = suite.wine.popen([exe], cwd=folder)
                    suite.apps.append(app)
                    until = time.monotonic() + UNPROTECTED_SECONDS
                    while not markers(folder) and time.monotonic() < until and app.poll() is None:
                        time.sleep(0.2)
                    found = markers(folder)
                    run_e2e.check(any(m.lower() == name + ".loaded" for m in found),
                                  "the old program did not load the planted %s (%s)" % (name, found))
                    suite.cleanup_apps()

            case("planted_dlls_stay_out_" + arch, protected)
            case("old_imports_load_planted_dlls_" + arch, unprotected)
    finally:
        suite.wine.stop()
        shutil.rmtree(suite.tmp, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
