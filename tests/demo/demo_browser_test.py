"""The run command's demo, as its README section tells a new user to use it.

Starts tools/run.sh on a private run directory and port with the programs of
this build (KS_BUILD_DIR), reads the logins it prints, and in headless
Chromium (driven through selenium) opens the front page as the directory
administrator and runs every task it links, checking that each page shows
its program's real result. Then: the migration changed the directory as its
line says (ldapsearch), the local superuser's server setup says plainly that
it has no directory identity, jdoe is refused every task, the server's
instance entry has a password of its own, a second run command on the same
directory stops before its install step, and the "Stop the server" task
ends the run command without printing the start-up lines again.

Environment: KS_SOURCE_DIR (the repository), KS_BUILD_DIR (a build with
ks-admin, edit, oxblend, brackwen and dunsaple). Exits 77 (skipped) when
Chromium, chromedriver or python3-selenium is missing.
"""
import atexit
import base64
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

SOURCE = os.environ.get("KS_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("KS_BUILD_DIR", "")
CHROMIUM, DRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    print("SKIP: python3-selenium is not installed")
    sys.exit(77)
if not (os.access(CHROMIUM, os.X_OK) and os.access(DRIVER, os.X_OK)):
    print("SKIP: chromium or chromedriver is not installed")
    sys.exit(77)

failures = []


def check(ok, what, detail=""):
    if ok:
        print("ok:", what)
    else:
        failures.append(what)
        print("FAILED:", what)
        if detail:
            print("   ", str(detail)[:3000].replace("\n", "\n    "))


def free_port():
    sys.dont_write_bytecode = True  # nothing written into the source tree
    sys.path.insert(0, os.path.join(SOURCE, "tools"))
    try:
        from free_port import free_port as pick
    finally:
        sys.path.pop(0)
    return pick()


class RunCommand:
    """tools/run.sh in a process group of its own, its output collected."""

    def __init__(self, env):
        self.proc = subprocess.Popen([os.path.join(SOURCE, "tools", "run.sh")], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def output(self):
        with self.lock:
            return "\n".join(self.lines)

    def wait_for(self, text, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                self.reader.join(5)
                return text in self.output()
            time.sleep(0.1)
        return False

    def stop(self):
        """Ctrl-C as a terminal sends it: to the whole process group."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGINT)
                self.proc.wait(60)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
        self.reader.join(5)


def parse_logins(text):
    """The lines under "logins ...": name, password, what the login is for."""
    logins = []
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("logins"):
            for entry in lines[i + 1:]:
                m = re.match(r"^  (\S+) +(\S+) +(\S.*)$", entry)
                if not m:
                    break
                logins.append(m.groups())
            break
    return logins


def http(url, user=None, password=None, data=None):
    """(status, body) of a request with Basic credentials."""
    req = urllib.request.Request(url, data=data.encode() if data is not None else None)
    if user is not None:
        token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        req.add_header("Authorization", "Basic " + token)
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


def ldap_values(env, dn, attr):
    out = subprocess.run(["ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", env["KS_LDAP_URI"], "-D",
                          env["KS_LDAP_ROOTDN"], "-w", env["KS_LDAP_ROOTPW"], "-b", dn, "-s", "base",
                          "(objectClass=*)", attr], capture_output=True, text=True).stdout
    return [line.split(": ", 1)[1] for line in out.splitlines() if line.lower().startswith(attr.lower() + ": ")]


def binds(env, dn, password):
    return subprocess.run(["ldapwhoami", "-x", "-H", env["KS_LDAP_URI"], "-D", dn, "-w", password],
                          capture_output=True).returncode == 0


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                env[k] = v[1:-1] if len(v) >= 2 and v[0] == v[-1] == "'" else v
    return env


_browser_tmp = []


def browser_tmp():
    """Chromium keeps a directory of its own under the temporary directory
    (its single-instance socket) and leaves it behind when it is ended: the
    browsers get a private temporary directory, removed when this script
    ends."""
    if not _browser_tmp:
        _browser_tmp.append(tempfile.mkdtemp(prefix="ks-browser-"))
        atexit.register(shutil.rmtree, _browser_tmp[0], True)
    return _browser_tmp[0]


def browser(network_log=False):
    """Headless Chromium; with network_log, driver.get_log("performance")
    gives the DevTools network events (the status of every response)."""
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic",
              "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"):
        options.add_argument(a)
    if network_log:
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    driver = webdriver.Chrome(service=Service(DRIVER, env=dict(os.environ, TMPDIR=browser_tmp())), options=options)
    driver.set_page_load_timeout(60)
    driver.execute_cdp_cmd("Network.enable", {})
    return driver


def log_in(driver, user, password):
    """Every request of the browser carries these Basic credentials."""
    token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})


def page_text(driver):
    return driver.execute_script("return document.body ? document.body.innerText : '';")


def wait_for_page(driver, before, seconds=60):
    """Waits until the page that replaces `before` (a WebElement) has loaded."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            before.tag_name  # raises once the old page is gone
        except Exception:  # noqa: BLE001 - selenium's stale-element error
            if driver.execute_script("return document.readyState") == "complete":
                return
        time.sleep(0.1)


def open_task(driver, front, task, button_name=None):
    """Follows the front page's link or submits its form for one task."""
    driver.get(front)
    item = driver.find_element(By.ID, task)
    html = driver.find_element(By.TAG_NAME, "html")
    links = item.find_elements(By.TAG_NAME, "a")
    if links:
        links[0].click()
    else:
        buttons = item.find_elements(By.TAG_NAME, "button")
        chosen = [b for b in buttons if (b.get_attribute("name") or None) == button_name]
        chosen[0].click()
    wait_for_page(driver, html)
    return page_text(driver)


def main():
    if not BUILD or not os.path.isfile(os.path.join(BUILD, "admserv", "ks-admin")):
        print("KS_BUILD_DIR must name a build with ks-admin and the task programs")
        return 1
    work = tempfile.mkdtemp(prefix="ks-demo-")
    os.chmod(work, 0o755)  # the server's account walks into the run directory
    rundir = os.path.join(work, "run")
    port = free_port()
    env = dict(os.environ, KS_RUN_DIR=rundir, KS_ADMIN_PORT=str(port), KS_BUILD_DIR=BUILD)
    run = RunCommand(env)
    driver = None
    try:
        started = run.wait_for("Press Ctrl-C to stop.", 240)
        check(started, "the run command starts and says how to stop it", run.output())
        if not started:
            return 1
        out = run.output()
        slapd = read_env(os.path.join(rundir, "slapd", "env"))
        serverroot = os.path.join(rundir, "serverroot")
        front = "http://127.0.0.1:%d/" % port

        # The logins: three, each with its own password and a line on what
        # it is for; nothing else that looks like a login is printed.
        logins = parse_logins(out)
        names = [l[0] for l in logins]
        passwords = [l[1] for l in logins]
        check(names == ["admin", "superuser", "jdoe"], "the logins printed are admin, superuser and jdoe", out)
        check(len(set(passwords)) == len(passwords), "every printed login has its own password", out)
        check(all(len(l[2]) > 20 for l in logins), "every printed login says what it is for", out)
        secrets = [slapd["KS_LDAP_ROOTPW"], slapd.get("KS_LDAP_SIE_PASSWORD", "")]
        check(all(s and s not in out for s in secrets), "the directory's own secrets are not printed", out)
        login = {l[0]: l[1] for l in logins}
        if len(login) != 3:
            return 1
        check(login["admin"] == slapd["KS_LDAP_ADMIN_PASSWORD"], "admin is the directory administrator")
        check(login["jdoe"] == slapd["KS_LDAP_USER_PASSWORD"], "jdoe is the directory's person")

        # The instance entry's password is none of the printed ones, and
        # neither a bind nor a login with its DN gets anywhere with them.
        sie = ("cn=admin-serv-localhost, cn=Kestrane Administration Server, cn=Server Group, cn=localhost, "
               "ou=kestrane.test, " + slapd["KS_LDAP_SUFFIX"])
        config = "cn=configuration, " + sie
        with open(os.path.join(serverroot, "vevad-izav", "config", "adm.conf")) as f:
            siepid = re.search(r"^siepid: (.*)$", f.read(), re.M).group(1)
        check(siepid not in passwords, "the instance entry's password is not a printed one")
        check(binds(slapd, sie, siepid), "the instance entry binds with its own password")
        check(not any(binds(slapd, sie, p) for p in passwords), "no printed password binds as the instance entry")
        setup_url = front + "vevad-izav/tasks/configuration/ServerSetup"
        statuses = [http(setup_url, sie, p)[0] for p in passwords]
        check(all(s == 401 for s in statuses), "no printed password logs in as the instance entry", statuses)

        # A second run command on the busy directory refuses before its
        # install step (a stand-in of the package query notes any use).
        fake = os.path.join(work, "fakebin")
        os.mkdir(fake)
        marker = os.path.join(work, "install-step-ran")
        with open(os.path.join(fake, "dpkg-query"), "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\nprintf installed\n" % marker)
        os.chmod(os.path.join(fake, "dpkg-query"), 0o755)
        second_env = {k: v for k, v in env.items() if k != "KS_BUILD_DIR"}
        second_env["PATH"] = fake + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        second_env.pop("CI", None)
        second = subprocess.run([os.path.join(SOURCE, "tools", "run.sh")], env=second_env, capture_output=True,
                                text=True, timeout=120)
        check(second.returncode != 0 and "is in use by another run command" in second.stderr,
              "a second run command on the same directory refuses", second.stdout + second.stderr)
        check(not os.path.exists(marker) and "building" not in second.stdout,
              "it refuses before installing or building anything", second.stdout + second.stderr)

        # The front page lists every task of the demo directory.
        tasks = subprocess.run(["ldapsearch", "-x", "-LLL", "-H", slapd["KS_LDAP_URI"], "-D", slapd["KS_LDAP_ROOTDN"],
                                "-w", slapd["KS_LDAP_ROOTPW"], "-b", "cn=tasks, " + sie, "(objectClass=ksTask)", "cn"],
                               capture_output=True, text=True).stdout
        task_names = sorted(re.findall(r"^cn: (.*)$", tasks, re.M))
        driver = browser()
        log_in(driver, "admin", login["admin"])
        driver.get(front)
        listed = sorted(e.get_attribute("id") for e in driver.find_elements(By.CSS_SELECTOR, "li[id]"))
        check(listed == task_names and len(task_names) == 6, "the front page lists every task of the directory",
              "%s vs %s" % (listed, task_names))
        check(all(len(e.text) > 40 for e in driver.find_elements(By.CSS_SELECTOR, "li[id]")),
              "each task has a line on what it does")

        # Each task as the directory administrator shows its program's
        # result, never an error page.
        def no_error(text):
            return "could not complete your request" not in text and "not installed" not in text

        text = open_task(driver, front, "ServerSetup")
        check(no_error(text) and driver.find_element(By.ID, "user").text == "admin"
              and driver.find_element(By.ID, "dn").text.startswith("uid=admin,"),
              "Server setup shows the administrator and the DN", text)

        open_task(driver, front, "EditPerson")
        cn = driver.execute_script("const f = document.modifyEntryForm;"
                                   "return f && f.replace_cn ? f.replace_cn.value : null;")
        check(cn == "Jane Doe", "Edit a person opens jdoe's entry in the editor", page_text(driver))

        text = open_task(driver, front, "SecurityModules")
        check(no_error(text) and "modules=Kestrane Internal PKCS #11 Module" in text,
              "Security modules lists the internal module", text)

        text = open_task(driver, front, "InstallCrl")
        check(no_error(text) and "crl_action=add" in text and "ISSUER=Listing Test CA" in text
              and driver.execute_script("return document.characterSet;") == "UTF-8",
              "the revocation list preview describes the list, as UTF-8", text)
        text = open_task(driver, front, "InstallCrl", "addbutton")
        check("The revocation list was added." in text, "Add it stores the list", text)
        text = open_task(driver, front, "InstallCrl")
        check("crl_action=replace" in text, "the preview now says it would replace the stored list", text)

        # The migration copies what the sample ks-admin.conf says.
        old = os.path.join(serverroot, "demo", "old-server")
        with open(os.path.join(old, "vevad-izav", "config", "ks-admin.conf")) as f:
            settings = dict(line.rstrip("\n").split(" ", 1) for line in f if " " in line)
        where = {"port": (config, "ksServerPort"), "user": (config, "ksHarborwayUser"),
                 "servername": (sie, "serverHostName"), "hosts": (config, "ksAdminAccessHosts"),
                 "addresses": (config, "ksAdminAccessAddresses"), "cgiwaitpid": (sie, "ksAdminCGIWaitPid"),
                 "defaultlanguage": (config, "ksDefaultAcceptLanguage")}
        before = {k: ldap_values(slapd, *where[k.lower()]) for k in settings}
        check(before["CGIWaitPid"] == [] and before["DefaultLanguage"] == [],
              "before the migration the entry lacks two of the sample's settings", before)
        text = open_task(driver, front, "MigrateConfig")
        check(no_error(text) and "Success" in text, "Migrate a configuration reports success", text)
        after = {k: ldap_values(slapd, *where[k.lower()]) for k in settings}
        check(all(after[k] == [v] for k, v in settings.items()), "the entries hold the sample's settings",
              "%s vs %s" % (after, settings))
        with open(os.path.join(old, "userdb", "certmap.conf")) as a, \
                open(os.path.join(serverroot, "shared", "config", "certmap.conf")) as b:
            check(a.read() == b.read(), "the sample's certmap.conf was copied")

        # The local superuser: the server setup says it has no directory
        # identity, with no placeholder.
        log_in(driver, "superuser", login["superuser"])
        text = open_task(driver, front, "ServerSetup")
        check(driver.find_element(By.ID, "user").text == "superuser"
              and "no identity in the directory" in driver.find_element(By.ID, "dn").text
              and "KS-value-is-null" not in driver.page_source,
              "the local superuser's server setup says it has no directory identity", text)

        # jdoe may log in and is refused every task, whatever the form says.
        log_in(driver, "jdoe", login["jdoe"])
        for task in listed:
            driver.get(front)
            item = driver.find_element(By.ID, task)
            forms = item.find_elements(By.TAG_NAME, "form")
            if forms:
                action = forms[0].get_attribute("action")
                fields = {e.get_attribute("name"): e.get_attribute("value")
                          for e in forms[0].find_elements(By.CSS_SELECTOR, "input[name]")}
                status, body = http(action, "jdoe", login["jdoe"], urllib.parse.urlencode(fields))
            else:
                status, body = http(item.find_element(By.TAG_NAME, "a").get_attribute("href"), "jdoe",
                                    login["jdoe"])
            # 403: the login is good, the task is not jdoe's (a wrong
            # password gets 401).
            check(status == 403 and "could not complete your request" in body,
                  "jdoe is refused " + task, "%d %s" % (status, body))
        check(http(setup_url, "jdoe", "not-" + login["jdoe"])[0] == 401, "a wrong password is not a login")

        # Last: the server stops from its task, and the run command ends
        # with it, printing no start-up line a second time.
        log_in(driver, "admin", login["admin"])
        text = open_task(driver, front, "StopServer")
        check("The administration server is stopping." in text, "Stop the server says it stops", text)
        try:
            status = run.proc.wait(120)
        except subprocess.TimeoutExpired:
            status = None
        run.reader.join(5)
        out = run.output()
        check(status == 0, "the run command ends with the server", "%s\n%s" % (status, out))
        check(out.count("installed[0] = vevad-izav") == 1 and out.count("Cache expiration set to") == 1,
              "the start-up lines are printed once", out)
        slapd_pid = os.path.join(rundir, "slapd", "slapd.pid")
        check(not os.path.exists(slapd_pid), "the configuration directory stopped too", out)
        return 0 if not failures else 1
    finally:
        clean_up(driver, run, rundir, work)


def clean_up(driver, run, rundir, work):
    """Ends the browser, the run command and its directory; the run
    command's output is printed when a check failed."""
    if driver is not None:
        driver.quit()
    run.stop()
    subprocess.run([os.path.join(SOURCE, "tools", "slapd.sh"), "stop", os.path.join(rundir, "slapd")],
                   capture_output=True)
    if failures:
        print("run command output:\n" + run.output())
    shutil.rmtree(work, ignore_errors=True)


def finish(rc):
    """Exits with the test's verdict."""
    print("%d check(s) failed" % len(failures) if failures else "all checks passed")
    sys.exit(rc or (1 if failures else 0))


if __name__ == "__main__":
    finish(main())
