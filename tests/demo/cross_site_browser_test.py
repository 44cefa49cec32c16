"""Pages of other sites cannot make an administrator's browser run tasks.

Starts the run command's demo (tools/run.sh: slapd and ks-admin with the
programs of KS_BUILD_DIR) and, in headless Chromium that sends the
administrator's Basic credentials with every request, opens pages served by
a small server of this test on another origin: 127.0.0.1 on another port
(the same site, another origin) and localhost (another site). Every page
says "Referrer-Policy: no-referrer", so the browser sends no Referer and no
Origin with a navigation or an image. Each page navigates to a task, posts
a form to a runtime command, or loads an image from a task; ks-admin must
refuse each with 403 (the status the browser received), while the same task
followed from the server's own front page, and asked for by a client that
sends none of the headers (as curl and the setup programs), runs. A login
whose user is the administrator's DN written as ldap:///<DN> works too.

Environment: KS_SOURCE_DIR, KS_BUILD_DIR (as demo_browser_test.py). Exits 77
(skipped) when Chromium, chromedriver or python3-selenium is missing.
"""
import http.server
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_browser_test as demo  # noqa: E402 - exits 77 without a browser

from selenium.webdriver.common.by import By  # noqa: E402

check = demo.check
failures = demo.failures


def attacker_pages(target):
    """What a hostile page does with the server at target (its front URL)."""
    task = target + "vevad-izav/tasks/configuration/ServerSetup"
    command = target + "vevad-izav/commands/change-sie-password"
    return {
        "/navigate": "<script>location.href = %r;</script>" % (task + "?from=navigate"),
        "/post": ("<form id=f method=post action=%r><input name=from value=post></form>"
                  "<script>document.getElementById('f').submit();</script>" % (command + "?from=post")),
        "/image": "<img src=%r>" % (task + "?from=image"),
    }


class Attacker:
    """A server of its own on 127.0.0.1, no-referrer on every page."""

    def __init__(self, pages):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - the base class's name
                body = pages.get(self.path.split("?")[0])
                if body is None:
                    self.send_error(404)
                    return
                data = ("<!doctype html><html><body>%s</body></html>" % body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Referrer-Policy", "no-referrer")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Responses:
    """The statuses of the responses the browser received, by URL: from the
    raw response head, so that a response the browser then withholds from
    the page (an HTML answer to an image) counts too."""

    def __init__(self, driver):
        self.driver = driver
        self.urls = {}  # request id -> URL
        self.statuses = {}  # request id -> status (its head may come before its URL)

    def seen(self):
        return [(self.urls.get(i, "?"), s) for i, s in self.statuses.items()]

    def clear(self):
        self.status("", 0)
        self.statuses.clear()

    def status(self, url_part, seconds=30):
        deadline = time.monotonic() + seconds
        while True:
            for entry in self.driver.get_log("performance"):
                message = json.loads(entry["message"])["message"]
                params = message.get("params", {})
                if message.get("method") == "Network.requestWillBeSent":
                    self.urls[params["requestId"]] = params["request"]["url"]
                elif message.get("method") == "Network.responseReceivedExtraInfo":
                    self.statuses[params["requestId"]] = params["statusCode"]
            for url, status in self.seen():
                if url_part and url_part in url:
                    return status
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.2)


def main():
    if not demo.BUILD or not os.path.isfile(os.path.join(demo.BUILD, "admserv", "ks-admin")):
        print("KS_BUILD_DIR must name a build with ks-admin and the task programs")
        return 1
    work = tempfile.mkdtemp(prefix="ks-xsite-")
    os.chmod(work, 0o755)
    rundir = os.path.join(work, "run")
    port = demo.free_port()
    env = dict(os.environ, KS_RUN_DIR=rundir, KS_ADMIN_PORT=str(port), KS_BUILD_DIR=demo.BUILD)
    run = demo.RunCommand(env)
    driver = None
    attacker = None
    try:
        started = run.wait_for("Press Ctrl-C to stop.", 240)
        check(started, "the run command starts", run.output())
        if not started:
            return 1
        login = {l[0]: l[1] for l in demo.parse_logins(run.output())}
        serverroot = os.path.join(rundir, "serverroot")
        front = "http://127.0.0.1:%d/" % port
        setup_url = front + "vevad-izav/tasks/configuration/ServerSetup"

        # A client without fetch metadata, Origin or Referer (curl, the
        # setup programs) runs the task.
        status, body = demo.http(setup_url, "admin", login["admin"])
        check(status == 200 and "admin" in body, "a client that names no origin runs the task", "%d %s" % (status, body))

        # ldap:///<DN> as the user name is the DN.
        slapd = demo.read_env(os.path.join(rundir, "slapd", "env"))
        dn = subprocess.run(["ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", slapd["KS_LDAP_URI"], "-D",
                             slapd["KS_LDAP_ROOTDN"], "-w", slapd["KS_LDAP_ROOTPW"], "-b", slapd["KS_LDAP_SUFFIX"],
                             "(uid=admin)", "1.1"], capture_output=True, text=True).stdout
        dn = re.search(r"^dn: (.*)$", dn, re.M)
        check(dn is not None, "the administrator's entry is found")
        if dn:
            status, body = demo.http(setup_url, "ldap:///" + dn.group(1), login["admin"])
            check(status == 200 and dn.group(1) in body, "a login as ldap:///<DN> runs the task as that DN",
                  "%d %s" % (status, body))
            status, _ = demo.http(setup_url, "ldap:///" + dn.group(1), "not-" + login["admin"])
            check(status == 401, "ldap:///<DN> with a wrong password is refused", status)

        driver = demo.browser(network_log=True)
        responses = Responses(driver)
        demo.log_in(driver, "admin", login["admin"])

        # The server's own page: following its link runs the task.
        text = demo.open_task(driver, front, "ServerSetup")
        check(driver.find_element(By.ID, "user").text == "admin" and responses.status(setup_url) == 200,
              "the task runs from the server's own page", text)

        attacker = Attacker(attacker_pages(front))
        origins = [("another port of the same site", "http://127.0.0.1:%d" % attacker.port),
                   ("another site", "http://localhost:%d" % attacker.port)]
        for where, origin in origins:
            for page in ("navigate", "post", "image"):
                responses.clear()
                driver.get("%s/%s" % (origin, page))
                status = responses.status("?from=" + page)
                check(status == 403, "a page on %s (%s) is refused with 403" % (where, page),
                      "%s: %s" % (status, responses.seen()))

        # Nothing was changed: the server's own page still runs the task.
        text = demo.open_task(driver, front, "ServerSetup")
        check(driver.find_element(By.ID, "user").text == "admin", "the task still runs from the server's own page",
              text)
        errors = open(os.path.join(serverroot, "vevad-izav", "logs", "errors"), errors="replace").read()
        check("refused a request made from another site (sec-fetch-site cross-site)" in errors
              and "(sec-fetch-site same-site)" in errors, "the error log names the refusals", errors[-3000:])
        return 0 if not failures else 1
    finally:
        if attacker is not None:
            attacker.stop()
        demo.clean_up(driver, run, rundir, work)


if __name__ == "__main__":
    demo.finish(main())
