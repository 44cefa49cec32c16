// The Java SSL peer of our interoperability tests and benchmarks: the Java 17
// SSL stack as server, client, relay, HTTPS client and load generator. It
// speaks SSL 3.0 only when run with sslv3.security as
// -Djava.security.properties and -Djdk.tls.useExtendedMasterSecret=false
// (tests/support/java_peer.h starts it so).
//
//   SslPeer server --port N [--count N] [--renegotiate]
//   SslPeer server --port N --serve-file FILE [--count N] [--threads T]
//   SslPeer client --connect HOST:PORT [--count N] [--bytes N] [--renegotiate]
//   SslPeer relay  --port N --to HOST:PORT
//   SslPeer client --connect HOST:PORT --http-get PATH [--basic USER:PASS] [--header "NAME: VALUE"]
//                  [--post-file FILE [--content-type TYPE]] [--count N]
//   SslPeer client --connect HOST:PORT --bench-handshakes N [--concurrency C] [--resume]
//   SslPeer client --connect HOST:PORT --bench-bytes N
//   SslPeer client --connect HOST:PORT --bench-http PATH --count N [--concurrency C] [--resume]
//                  [--basic USER:PASS]
//   SslPeer client --connect HOST:PORT --send-hex HEX --read-bytes N
// Options of every mode:
//   --cert PEM --key PEM   our certificate (chain) and its unencrypted PKCS #8
//                          key; a server and a relay need them, a client
//                          presents them when the server asks
//   --ca PEM               the CA certificates we trust: a client checks the
//                          server's chain with them, a server the client's.
//                          Without it a client accepts any server
//                          certificate, and a server any client certificate
//                          (a test peer checks the other side's protocol,
//                          not its identity)
//   --protocols LIST       Java names; default "SSLv2Hello,SSLv3" for a server
//                          and a relay, "SSLv3" for a client
//   --suites LIST          our suite codes (0x0004,0x000a); default every
//                          suite of the table below that Java has but the
//                          NULL ones
//   --need-client-auth, --want-client-auth   (server, relay)
//   --no-delay             (client, server) its sockets send at once
//                          (TCP_NODELAY), as browsers do
//   --threads T            (server) serves T connections at a time, each on
//                          a thread of a pool (default 1: one after another)
//
// Output, one flushed line per connection on standard output:
//   protocol=SSL3 suite=0x0004 resumed=0 bytes=N [echo=ok|echo=bad] [peer=DN]
// peer= is the last field and runs to the end of the line (the subject of
// the client certificate, RFC 2253). A failed connection gives
// "error=<text>"; a client then exits with status 1. A server or relay on
// port 0 first prints "port=N". A server with --serve-file is an HTTPS
// server: it answers a request without a body with "200 OK" and the file,
// one with a body (POST) with that body, and prints "request=<request
// line>" (and "basic-user=<user>" for Basic credentials) before the status
// line, whose bytes= counts the request body. An HTTPS request prints, before its status
// line, "cert-request=0|1", a "request-ca=<DN>" line per CA name of the
// certificate request, "http-status=<status line>", "body-bytes=N", then
// the N bytes of the body and a newline. The load modes print one line of
// figures: "handshakes=N seconds=S rate=R" or "bytes=N seconds=S rate=R".
// --bench-http makes N HTTP/1.0 GET requests, C at a time, each on a
// connection of its own as a client without keep-alive does (with
// TCP_NODELAY, as browsers and curl set it); an answer
// counts only with status 200. Without --resume each session is dropped
// after its request, so every handshake is a full one. Its line is
// "requests=N resumed=K bytes=B seconds=S rate=R" (K connections resumed a
// session, B body bytes in all).
// --send-hex sends the bytes, reads N bytes of answer and prints them as
// "reply=<hex>" before the status line (a request of any protocol through
// a relay).
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.KeyFactory;
import java.security.KeyStore;
import java.security.Principal;
import java.security.PrivateKey;
import java.security.SecureRandom;
import java.security.cert.Certificate;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.Collection;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import javax.net.ssl.HandshakeCompletedEvent;
import javax.net.ssl.HandshakeCompletedListener;
import javax.net.ssl.KeyManager;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLEngine;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSession;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManager;
import javax.net.ssl.TrustManagerFactory;
import javax.net.ssl.X509ExtendedKeyManager;
import javax.net.ssl.X509TrustManager;

public final class SslPeer {
  // Our suite codes and Java's names for them.
  private static final Map<Integer, String> SUITES = new LinkedHashMap<>();

  // The default list, in Java's order of preference: every suite of the
  // table but the NULL ones, which run only when asked for.
  private static final int[] DEFAULT_SUITES = {0x000A, 0x0005, 0x0004, 0x0009, 0x0008, 0x0003, 0x002F, 0x0035};

  static {
    SUITES.put(0x0001, "SSL_RSA_WITH_NULL_MD5");
    SUITES.put(0x0002, "SSL_RSA_WITH_NULL_SHA");
    SUITES.put(0x0003, "SSL_RSA_EXPORT_WITH_RC4_40_MD5");
    SUITES.put(0x0004, "SSL_RSA_WITH_RC4_128_MD5");
    SUITES.put(0x0005, "SSL_RSA_WITH_RC4_128_SHA");
    SUITES.put(0x0006, "SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5");
    SUITES.put(0x0008, "SSL_RSA_EXPORT_WITH_DES40_CBC_SHA");
    SUITES.put(0x0009, "SSL_RSA_WITH_DES_CBC_SHA");
    SUITES.put(0x000A, "SSL_RSA_WITH_3DES_EDE_CBC_SHA");
    SUITES.put(0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA");
    SUITES.put(0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA");
  }

  private static final PrintStream out = System.out;

  // Session IDs this process has seen complete a handshake: a connection
  // whose session was seen before was resumed.
  private static final Set<String> seenSessions = ConcurrentHashMap.newKeySet();

  private final Map<String, String> opts = new HashMap<>();
  private final String mode;
  private SSLContext context;
  // Records what the server's certificate request asked for (client side).
  private RecordingKeyManager keyManager;

  private SslPeer(String[] args) {
    if (args.length == 0) throw new Usage("a mode is needed: server, client or relay");
    mode = args[0];
    final List<String> flags =
        Arrays.asList("--renegotiate", "--need-client-auth", "--want-client-auth", "--resume", "--no-delay");
    for (int i = 1; i < args.length; ++i) {
      String a = args[i];
      if (!a.startsWith("--")) throw new Usage("unexpected argument " + a);
      if (flags.contains(a)) {
        opts.put(a, "1");
      } else {
        if (i + 1 >= args.length) throw new Usage(a + " needs a value");
        opts.put(a, args[++i]);
      }
    }
  }

  public static void main(String[] args) {
    try {
      SslPeer peer = new SslPeer(args);
      System.exit(peer.run());
    } catch (Usage u) {
      System.err.println("SslPeer: " + u.getMessage());
      System.exit(2);
    } catch (Exception e) {
      out.println("error=" + describe(e));
      out.flush();
      System.exit(1);
    }
  }

  private static final class Usage extends RuntimeException {
    private static final long serialVersionUID = 1L;

    Usage(String message) {
      super(message);
    }
  }

  private static String describe(Throwable e) {
    String m = e.getMessage();
    return e.getClass().getSimpleName() + (m != null ? ": " + m.replace('\n', ' ') : "");
  }

  private int intOpt(String name, int dflt) {
    String v = opts.get(name);
    if (v == null) return dflt;
    try {
      return Integer.decode(v);
    } catch (NumberFormatException e) {
      throw new Usage(name + ": not a number: " + v);
    }
  }

  private long longOpt(String name, long dflt) {
    String v = opts.get(name);
    if (v == null) return dflt;
    try {
      return Long.decode(v);
    } catch (NumberFormatException e) {
      throw new Usage(name + ": not a number: " + v);
    }
  }

  private int run() throws Exception {
    switch (mode) {
      case "server":
        setUp(true);
        return serve();
      case "relay":
        if (!opts.containsKey("--to")) throw new Usage("relay needs --to HOST:PORT");
        setUp(true);
        return relay();
      case "client":
        if (!opts.containsKey("--connect")) throw new Usage("client needs --connect HOST:PORT");
        setUp(false);
        if (opts.containsKey("--http-get") || opts.containsKey("--http-post")) return httpRequests();
        if (opts.containsKey("--bench-http")) return benchHttp();
        if (opts.containsKey("--bench-handshakes")) return benchHandshakes();
        if (opts.containsKey("--bench-bytes")) return benchBytes();
        if (opts.containsKey("--send-hex")) return sendHex();
        return connect();
      default:
        throw new Usage("unknown mode " + mode);
    }
  }

  // ------------------------------------------------------------ set-up

  private void setUp(boolean serverSide) throws Exception {
    KeyStore keys = KeyStore.getInstance("PKCS12");
    keys.load(null, null);
    char[] pw = "in-memory".toCharArray();
    if (opts.containsKey("--cert") != opts.containsKey("--key")) throw new Usage("--cert and --key go together");
    if (opts.containsKey("--cert")) {
      Collection<? extends Certificate> chain = readCertificates(opts.get("--cert"));
      if (chain.isEmpty()) throw new Usage(opts.get("--cert") + ": no certificate");
      keys.setKeyEntry("peer", readKey(opts.get("--key")), pw, chain.toArray(new Certificate[0]));
    } else if (serverSide) {
      throw new Usage(mode + " needs --cert and --key");
    }
    KeyManagerFactory kmf = KeyManagerFactory.getInstance("SunX509");
    kmf.init(keys, pw);
    keyManager = new RecordingKeyManager((X509ExtendedKeyManager) kmf.getKeyManagers()[0]);

    TrustManager[] trust;
    if (opts.containsKey("--ca")) {
      KeyStore cas = KeyStore.getInstance("PKCS12");
      cas.load(null, null);
      int n = 0;
      for (Certificate c : readCertificates(opts.get("--ca"))) cas.setCertificateEntry("ca" + n++, c);
      if (n == 0) throw new Usage(opts.get("--ca") + ": no certificate");
      TrustManagerFactory tmf = TrustManagerFactory.getInstance("PKIX");
      tmf.init(cas);
      trust = tmf.getTrustManagers();
    } else {
      trust = new TrustManager[] {new AnyCertificate()};
    }
    context = SSLContext.getInstance("TLS");
    context.init(new KeyManager[] {keyManager}, trust, new SecureRandom());
  }

  private static Collection<? extends Certificate> readCertificates(String path) throws Exception {
    try (InputStream in = Files.newInputStream(Paths.get(path))) {
      return CertificateFactory.getInstance("X.509").generateCertificates(in);
    }
  }

  private static PrivateKey readKey(String path) throws Exception {
    String text = new String(Files.readAllBytes(Paths.get(path)), StandardCharsets.US_ASCII);
    final String begin = "-----BEGIN PRIVATE KEY-----";
    final String end = "-----END PRIVATE KEY-----";
    int b = text.indexOf(begin);
    int e = text.indexOf(end);
    if (b < 0 || e < b) throw new Usage(path + ": no unencrypted PKCS #8 key (BEGIN PRIVATE KEY)");
    byte[] der = Base64.getMimeDecoder().decode(text.substring(b + begin.length(), e));
    try {
      return KeyFactory.getInstance("RSA").generatePrivate(new PKCS8EncodedKeySpec(der));
    } finally {
      Arrays.fill(der, (byte) 0);
    }
  }

  // Protocols and suites on a socket as the options ask.
  private void configure(SSLSocket s, boolean serverSide) {
    String protocols = opts.getOrDefault("--protocols", serverSide ? "SSLv2Hello,SSLv3" : "SSLv3");
    s.setEnabledProtocols(protocols.split(","));
    s.setEnabledCipherSuites(suiteNames(s.getSupportedCipherSuites()));
    if (serverSide) {
      if (opts.containsKey("--need-client-auth")) s.setNeedClientAuth(true);
      else if (opts.containsKey("--want-client-auth")) s.setWantClientAuth(true);
    }
  }

  private String[] suiteNames(String[] supported) {
    List<String> have = Arrays.asList(supported);
    List<String> names = new ArrayList<>();
    String list = opts.get("--suites");
    if (list == null) {
      for (int code : DEFAULT_SUITES) {
        if (have.contains(SUITES.get(code))) names.add(SUITES.get(code));
      }
    } else {
      for (String code : list.split(",")) {
        String name;
        try {
          name = SUITES.get(Integer.decode(code.trim()));
        } catch (NumberFormatException e) {
          throw new Usage("--suites: not a suite code: " + code);
        }
        if (name == null || !have.contains(name)) throw new Usage("--suites: Java has no suite " + code);
        names.add(name);
      }
    }
    return names.toArray(new String[0]);
  }

  private static String suiteCode(String name) {
    for (Map.Entry<Integer, String> e : SUITES.entrySet()) {
      if (e.getValue().equals(name)) return String.format("0x%04x", e.getKey());
    }
    return name;
  }

  private static String protocolName(String java) {
    switch (java) {
      case "SSLv3": return "SSL3";
      case "TLSv1": return "TLS1.0";
      case "TLSv1.1": return "TLS1.1";
      case "TLSv1.2": return "TLS1.2";
      case "TLSv1.3": return "TLS1.3";
      default: return java;
    }
  }

  // True when the session completed a handshake in this process before.
  private static boolean resumed(SSLSession session) {
    return !seenSessions.add(HexFormat.of().formatHex(session.getId()));
  }

  private static String status(SSLSession session, boolean resumed, long bytes) {
    return "protocol=" + protocolName(session.getProtocol()) + " suite=" + suiteCode(session.getCipherSuite())
        + " resumed=" + (resumed ? 1 : 0) + " bytes=" + bytes;
  }

  private static String peerField(SSLSession session) {
    try {
      Certificate[] chain = session.getPeerCertificates();
      if (chain.length > 0 && chain[0] instanceof X509Certificate) {
        return " peer=" + ((X509Certificate) chain[0]).getSubjectX500Principal().getName();
      }
    } catch (Exception e) {
      // No client certificate.
    }
    return "";
  }

  private static synchronized void print(String line) {
    out.println(line);
    out.flush();
  }

  private SSLServerSocket listen() throws IOException {
    SSLServerSocket server = (SSLServerSocket) context.getServerSocketFactory().createServerSocket();
    server.setReuseAddress(true);
    server.bind(new InetSocketAddress("127.0.0.1", intOpt("--port", 0)), 64);
    if (intOpt("--port", 0) == 0) print("port=" + server.getLocalPort());
    return server;
  }

  private static String[] hostPort(String text) {
    int colon = text.lastIndexOf(':');
    if (colon <= 0) throw new Usage("HOST:PORT expected: " + text);
    return new String[] {text.substring(0, colon), text.substring(colon + 1)};
  }

  private SSLSocket open() throws IOException {
    String[] hp = hostPort(opts.get("--connect"));
    SSLSocket s = (SSLSocket) context.getSocketFactory().createSocket(hp[0], Integer.parseInt(hp[1]));
    if (opts.containsKey("--no-delay")) s.setTcpNoDelay(true);
    configure(s, false);
    return s;
  }

  // ------------------------------------------------------------ server

  private int serve() throws Exception {
    if (intOpt("--threads", 1) > 1) return serveOnThreads(intOpt("--threads", 1));
    int count = intOpt("--count", 0);
    try (SSLServerSocket server = listen()) {
      for (int i = 0; count == 0 || i < count; ++i) {
        try (SSLSocket s = (SSLSocket) server.accept()) {
          if (opts.containsKey("--no-delay")) s.setTcpNoDelay(true);
          configure(s, true);
          if (opts.containsKey("--serve-file")) answer(s);
          else echo(s);
        } catch (Exception e) {
          print("error=" + describe(e));
        }
      }
    }
    return 0;
  }

  // As serve(), with up to `threads` connections served at a time: the
  // accepting thread hands each connection to a pool.
  private int serveOnThreads(int threads) throws Exception {
    int count = intOpt("--count", 0);
    ExecutorService pool = Executors.newFixedThreadPool(threads);
    try (SSLServerSocket server = listen()) {
      for (int i = 0; count == 0 || i < count; ++i) {
        SSLSocket accepted = (SSLSocket) server.accept();
        pool.submit(() -> {
          try (SSLSocket s = accepted) {
            if (opts.containsKey("--no-delay")) s.setTcpNoDelay(true);
            configure(s, true);
            if (opts.containsKey("--serve-file")) answer(s);
            else echo(s);
          } catch (Exception e) {
            print("error=" + describe(e));
          }
        });
      }
    } finally {
      pool.shutdown();
      pool.awaitTermination(1, TimeUnit.MINUTES);
    }
    return 0;
  }

  // Echoes every byte until the end of the stream. With --renegotiate the
  // server asks for a new handshake once the first bytes came back, and
  // holds back the echo of what arrives meanwhile until that handshake is
  // done: a client that has its echo has renegotiated.
  private void echo(SSLSocket s) throws IOException {
    HandshakeCounter handshakes = new HandshakeCounter(s);
    s.startHandshake();
    handshakes.await(1);
    boolean wasResumed = resumed(s.getSession());
    InputStream in = s.getInputStream();
    OutputStream o = s.getOutputStream();
    byte[] buf = new byte[16384];
    ByteArrayOutputStream held = new ByteArrayOutputStream();
    long total = 0;
    boolean renegotiate = opts.containsKey("--renegotiate");
    boolean pending = false;
    while (true) {
      int n;
      try {
        n = in.read(buf);
      } catch (SocketTimeoutException e) {
        n = 0;
      } catch (IOException e) {
        // A client that had all it sent back may close before it answers
        // the HelloRequest: the connection ended without renegotiating.
        if (!pending) throw e;
        break;
      }
      if (n < 0) break;
      if (n > 0) {
        total += n;
        if (pending) {
          held.write(buf, 0, n);
        } else {
          o.write(buf, 0, n);
          o.flush();
        }
      }
      if (pending && handshakes.count() >= 2) {
        pending = false;
        s.setSoTimeout(0);
        held.writeTo(o);
        o.flush();
        held.reset();
      }
      if (renegotiate && total > 0) {
        renegotiate = false;
        pending = true;
        // Java sends the HelloRequest and returns; the handshake runs in
        // the reads that follow, which look at the count between records.
        s.startHandshake();
        s.setSoTimeout(50);
      }
    }
    String line = status(s.getSession(), wasResumed, total);
    if (opts.containsKey("--renegotiate")) line += " renegotiated=" + (handshakes.count() >= 2 ? 1 : 0);
    print(line + peerField(s.getSession()));
  }

  // One HTTP/1.0 exchange: the request head, its body by Content-Length,
  // then the answer, and the connection closes.
  private void answer(SSLSocket s) throws IOException {
    s.startHandshake();
    boolean wasResumed = resumed(s.getSession());
    InputStream in = s.getInputStream();
    ByteArrayOutputStream head = new ByteArrayOutputStream();
    int c;
    int state = 0;  // how much of "\r\n\r\n" has been seen
    while (state < 4 && (c = in.read()) >= 0) {
      head.write(c);
      if (head.size() > 65536) throw new IOException("request head too long");
      state = (c == '\r' && (state == 0 || state == 2)) || (c == '\n' && (state == 1 || state == 3)) ? state + 1
          : (c == '\r' ? 1 : 0);
    }
    String[] lines = head.toString(StandardCharsets.ISO_8859_1).split("\r\n");
    long length = 0;
    String user = null;
    for (String line : lines) {
      int colon = line.indexOf(':');
      if (colon < 0) continue;
      String name = line.substring(0, colon).trim();
      String value = line.substring(colon + 1).trim();
      if (name.equalsIgnoreCase("Content-Length")) length = Long.parseLong(value);
      if (name.equalsIgnoreCase("Authorization") && value.regionMatches(true, 0, "Basic ", 0, 6)) {
        String pair = new String(Base64.getDecoder().decode(value.substring(6).trim()), StandardCharsets.UTF_8);
        user = pair.substring(0, Math.max(0, pair.indexOf(':')));
      }
    }
    if (length < 0 || length > (1L << 30)) throw new IOException("bad Content-Length " + length);
    byte[] body = in.readNBytes((int) length);
    byte[] content = length > 0 ? body : Files.readAllBytes(Paths.get(opts.get("--serve-file")));
    OutputStream o = s.getOutputStream();
    String answerHead = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
        + content.length + "\r\n\r\n";
    o.write(answerHead.getBytes(StandardCharsets.ISO_8859_1));
    o.write(content);
    o.flush();
    print("request=" + (lines.length > 0 ? lines[0] : ""));
    if (user != null) print("basic-user=" + user);
    print(status(s.getSession(), wasResumed, body.length) + peerField(s.getSession()));
  }

  // Counts the handshakes a socket completed (Java reports them on a thread
  // of its own, a little after the handshake).
  private static final class HandshakeCounter implements HandshakeCompletedListener {
    private int count;

    HandshakeCounter(SSLSocket s) {
      s.addHandshakeCompletedListener(this);
    }

    @Override
    public synchronized void handshakeCompleted(HandshakeCompletedEvent event) {
      ++count;
      notifyAll();
    }

    synchronized int count() {
      return count;
    }

    // Waits until n handshakes are done; false after a minute without.
    synchronized boolean await(int n) {
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
      while (count < n) {
        long left = deadline - System.nanoTime();
        if (left <= 0) return false;
        try {
          TimeUnit.NANOSECONDS.timedWait(this, left);
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
          return false;
        }
      }
      return true;
    }
  }

  // ------------------------------------------------------------ client

  private int connect() throws Exception {
    int count = intOpt("--count", 1);
    long bytes = longOpt("--bytes", 0);
    int failures = 0;
    for (int i = 0; i < count; ++i) {
      try (SSLSocket s = open()) {
        HandshakeCounter handshakes = new HandshakeCounter(s);
        s.startHandshake();
        handshakes.await(1);
        boolean wasResumed = resumed(s.getSession());
        boolean ok = exchange(s, bytes, handshakes);
        String line = status(s.getSession(), wasResumed, bytes) + " echo=" + (ok ? "ok" : "bad");
        if (opts.containsKey("--renegotiate")) line += " renegotiated=" + (handshakes.count() >= 2 ? 1 : 0);
        print(line);
        if (!ok) ++failures;
      } catch (Exception e) {
        print("error=" + describe(e));
        ++failures;
      }
    }
    return failures == 0 ? 0 : 1;
  }

  // Sends `bytes` bytes of a known pattern while a second thread reads the
  // echo (the peer may echo before it has read everything); true when the
  // echo is the same. With --renegotiate the client starts a new handshake
  // once the first kilobyte has come back, and sends the rest once it is done.
  private boolean exchange(SSLSocket s, long bytes, HandshakeCounter handshakes) throws Exception {
    byte[] pattern = new byte[16384];
    new SecureRandom().nextBytes(pattern);
    ExecutorService reader = Executors.newSingleThreadExecutor();
    try {
      InputStream in = s.getInputStream();
      OutputStream o = s.getOutputStream();
      long first = opts.containsKey("--renegotiate") ? Math.min(bytes / 2, 1024) : 0;
      if (first > 0) {
        o.write(pattern, 0, (int) first);
        o.flush();
        if (!readPattern(in, pattern, 0, first)) return false;
        // Java sends the ClientHello and returns; the reads of the echo
        // below carry the handshake on.
        s.startHandshake();
      }
      final long offset = first;
      Future<Boolean> echo = reader.submit(() -> readPattern(in, pattern, offset, bytes - offset));
      if (first > 0 && !handshakes.await(2)) return false;
      for (long sent = first; sent < bytes; ) {
        int off = (int) (sent % pattern.length);
        int n = (int) Math.min(pattern.length - off, bytes - sent);
        o.write(pattern, off, n);
        sent += n;
      }
      o.flush();
      boolean ok = echo.get(120, TimeUnit.SECONDS);
      s.shutdownOutput();
      return ok;
    } finally {
      reader.shutdownNow();
    }
  }

  // Reads `count` bytes that must be the pattern from position `from` on.
  private static boolean readPattern(InputStream in, byte[] pattern, long from, long count) throws IOException {
    byte[] buf = new byte[16384];
    long pos = from;
    long end = from + count;
    while (pos < end) {
      int n = in.read(buf, 0, (int) Math.min(buf.length, end - pos));
      if (n < 0) return false;
      for (int i = 0; i < n; ++i, ++pos) {
        if (buf[i] != pattern[(int) (pos % pattern.length)]) return false;
      }
    }
    return true;
  }

  private int sendHex() throws Exception {
    byte[] request;
    try {
      request = HexFormat.of().parseHex(opts.get("--send-hex"));
    } catch (IllegalArgumentException e) {
      throw new Usage("--send-hex: not hex: " + opts.get("--send-hex"));
    }
    int want = intOpt("--read-bytes", 0);
    try (SSLSocket s = open()) {
      s.startHandshake();
      boolean wasResumed = resumed(s.getSession());
      s.getOutputStream().write(request);
      s.getOutputStream().flush();
      byte[] reply = s.getInputStream().readNBytes(want);
      print("reply=" + HexFormat.of().formatHex(reply));
      print(status(s.getSession(), wasResumed, request.length));
      return reply.length == want ? 0 : 1;
    }
  }

  // ------------------------------------------------------------ relay

  // Terminates SSL and forwards the plain bytes both ways to --to; one line
  // per connection once its handshake is done.
  private int relay() throws Exception {
    String[] to = hostPort(opts.get("--to"));
    try (SSLServerSocket server = listen()) {
      while (true) {
        SSLSocket s = (SSLSocket) server.accept();
        configure(s, true);
        Thread t = new Thread(() -> relayOne(s, to[0], Integer.parseInt(to[1])));
        t.setDaemon(true);
        t.start();
      }
    }
  }

  private void relayOne(SSLSocket s, String host, int port) {
    try (SSLSocket client = s; Socket target = new Socket(host, port)) {
      client.startHandshake();
      SSLSession session = client.getSession();
      print(status(session, resumed(session), 0) + peerField(session));
      Thread up = new Thread(() -> pump(client, target));
      up.setDaemon(true);
      up.start();
      pump(target, client);
      up.join();
    } catch (Exception e) {
      print("error=" + describe(e));
    }
  }

  // Copies until the end of the stream, then ends the other side's output.
  private static void pump(Socket from, Socket to) {
    byte[] buf = new byte[16384];
    try {
      InputStream in = from.getInputStream();
      OutputStream o = to.getOutputStream();
      int n;
      while ((n = in.read(buf)) > 0) {
        o.write(buf, 0, n);
        o.flush();
      }
    } catch (IOException e) {
      // The connection ended; the other direction finds out by itself.
    }
    try {
      if (to instanceof SSLSocket) to.close();
      else to.shutdownOutput();
    } catch (IOException e) {
      // Already closed.
    }
  }

  // ------------------------------------------------------------ HTTPS

  private int httpRequests() throws Exception {
    int count = intOpt("--count", 1);
    String path = opts.containsKey("--http-post") ? opts.get("--http-post") : opts.get("--http-get");
    byte[] body = null;
    if (opts.containsKey("--post-file")) body = Files.readAllBytes(Paths.get(opts.get("--post-file")));
    else if (opts.containsKey("--http-post")) throw new Usage("--http-post needs --post-file");
    int failures = 0;
    for (int i = 0; i < count; ++i) {
      keyManager.reset();
      try (SSLSocket s = open()) {
        s.startHandshake();
        boolean wasResumed = resumed(s.getSession());
        StringBuilder head = new StringBuilder();
        head.append(body != null ? "POST " : "GET ").append(path).append(" HTTP/1.0\r\n");
        head.append("Host: ").append(hostPort(opts.get("--connect"))[0]).append("\r\n");
        if (opts.containsKey("--basic")) {
          head.append("Authorization: Basic ")
              .append(Base64.getEncoder().encodeToString(opts.get("--basic").getBytes(StandardCharsets.UTF_8)))
              .append("\r\n");
        }
        if (opts.containsKey("--header")) head.append(opts.get("--header")).append("\r\n");
        if (body != null) {
          head.append("Content-Type: ")
              .append(opts.getOrDefault("--content-type", "application/x-www-form-urlencoded"))
              .append("\r\n");
          head.append("Content-Length: ").append(body.length).append("\r\n");
        }
        head.append("\r\n");
        OutputStream o = s.getOutputStream();
        o.write(head.toString().getBytes(StandardCharsets.ISO_8859_1));
        if (body != null) o.write(body);
        o.flush();
        byte[] answer = s.getInputStream().readAllBytes();
        printHttp(s.getSession(), wasResumed, answer);
      } catch (Exception e) {
        print("cert-request=" + (keyManager.asked ? 1 : 0));
        print("error=" + describe(e));
        ++failures;
      }
    }
    return failures == 0 ? 0 : 1;
  }

  private synchronized void printHttp(SSLSession session, boolean wasResumed, byte[] answer) throws IOException {
    int headEnd = -1;
    for (int i = 0; i + 3 < answer.length; ++i) {
      if (answer[i] == '\r' && answer[i + 1] == '\n' && answer[i + 2] == '\r' && answer[i + 3] == '\n') {
        headEnd = i;
        break;
      }
    }
    String head = new String(answer, 0, headEnd >= 0 ? headEnd : answer.length, StandardCharsets.ISO_8859_1);
    int eol = head.indexOf("\r\n");
    String statusLine = eol >= 0 ? head.substring(0, eol) : head;
    byte[] body = headEnd >= 0 ? Arrays.copyOfRange(answer, headEnd + 4, answer.length) : new byte[0];
    print("cert-request=" + (keyManager.asked ? 1 : 0));
    for (String ca : keyManager.issuers) print("request-ca=" + ca);
    print("http-status=" + statusLine);
    print(status(session, wasResumed, answer.length));
    synchronized (SslPeer.class) {
      out.println("body-bytes=" + body.length);
      out.write(body);
      out.println();
      out.flush();
    }
  }

  // ------------------------------------------------------------ load

  // N handshakes over C connections at a time; without --resume each
  // session is invalidated so that every handshake is a full one.
  private int benchHandshakes() throws Exception {
    int total = intOpt("--bench-handshakes", 100);
    int concurrency = Math.max(1, intOpt("--concurrency", 1));
    boolean resume = opts.containsKey("--resume");
    AtomicInteger next = new AtomicInteger();
    AtomicInteger failed = new AtomicInteger();
    ExecutorService pool = Executors.newFixedThreadPool(concurrency);
    long start = System.nanoTime();
    List<Future<?>> jobs = new ArrayList<>();
    for (int t = 0; t < concurrency; ++t) {
      jobs.add(pool.submit(() -> {
        while (next.getAndIncrement() < total) {
          try (SSLSocket s = open()) {
            s.startHandshake();
            s.getOutputStream().write(0);
            s.getOutputStream().flush();
            if (s.getInputStream().read() < 0) failed.incrementAndGet();
            if (!resume) s.getSession().invalidate();
          } catch (IOException e) {
            failed.incrementAndGet();
          }
        }
        return null;
      }));
    }
    for (Future<?> f : jobs) f.get();
    pool.shutdown();
    double seconds = (System.nanoTime() - start) / 1e9;
    if (failed.get() > 0) print("error=" + failed.get() + " handshakes failed");
    print(String.format("handshakes=%d seconds=%.3f rate=%.1f", total, seconds, total / seconds));
    return failed.get() == 0 ? 0 : 1;
  }

  // N GET requests of one path, C at a time, each on a connection of its
  // own (HTTP/1.0, no keep-alive): the request, the whole answer, close.
  private int benchHttp() throws Exception {
    int total = intOpt("--count", 100);
    int concurrency = Math.max(1, intOpt("--concurrency", 1));
    boolean resume = opts.containsKey("--resume");
    StringBuilder head = new StringBuilder();
    head.append("GET ").append(opts.get("--bench-http")).append(" HTTP/1.0\r\n");
    head.append("Host: ").append(hostPort(opts.get("--connect"))[0]).append("\r\n");
    if (opts.containsKey("--basic")) {
      head.append("Authorization: Basic ")
          .append(Base64.getEncoder().encodeToString(opts.get("--basic").getBytes(StandardCharsets.UTF_8)))
          .append("\r\n");
    }
    head.append("\r\n");
    byte[] request = head.toString().getBytes(StandardCharsets.ISO_8859_1);
    AtomicInteger next = new AtomicInteger();
    AtomicInteger failed = new AtomicInteger();
    AtomicInteger resumedCount = new AtomicInteger();
    AtomicLong bodyBytes = new AtomicLong();
    AtomicReference<String> firstFailure = new AtomicReference<>();
    ExecutorService pool = Executors.newFixedThreadPool(concurrency);
    long start = System.nanoTime();
    List<Future<?>> jobs = new ArrayList<>();
    for (int t = 0; t < concurrency; ++t) {
      jobs.add(pool.submit(() -> {
        while (next.getAndIncrement() < total) {
          try (SSLSocket s = open()) {
            // As browsers and curl do: the request goes out at once, not
            // held back until the peer acknowledges the Finished message.
            s.setTcpNoDelay(true);
            s.startHandshake();
            if (resumed(s.getSession())) resumedCount.incrementAndGet();
            OutputStream o = s.getOutputStream();
            o.write(request);
            o.flush();
            byte[] answer = s.getInputStream().readAllBytes();
            String first = new String(answer, 0, Math.min(answer.length, 64), StandardCharsets.ISO_8859_1);
            int headEnd = -1;
            for (int i = 0; i + 3 < answer.length && headEnd < 0; ++i) {
              if (answer[i] == '\r' && answer[i + 1] == '\n' && answer[i + 2] == '\r' && answer[i + 3] == '\n') {
                headEnd = i + 4;
              }
            }
            if (!first.matches("(?s)HTTP/1\\.[01] 200 .*") || headEnd < 0) {
              failed.incrementAndGet();
              firstFailure.compareAndSet(null, first.split("\r\n", 2)[0]);
            } else {
              bodyBytes.addAndGet(answer.length - headEnd);
            }
            if (!resume) s.getSession().invalidate();
          } catch (IOException e) {
            failed.incrementAndGet();
            firstFailure.compareAndSet(null, describe(e));
          }
        }
        return null;
      }));
    }
    for (Future<?> f : jobs) f.get();
    pool.shutdown();
    double seconds = (System.nanoTime() - start) / 1e9;
    if (failed.get() > 0) print("error=" + failed.get() + " requests failed, the first: " + firstFailure.get());
    print(String.format("requests=%d resumed=%d bytes=%d seconds=%.3f rate=%.1f", total, resumedCount.get(),
        bodyBytes.get(), seconds, total / seconds));
    return failed.get() == 0 ? 0 : 1;
  }

  private int benchBytes() throws Exception {
    long bytes = longOpt("--bench-bytes", 1 << 20);
    try (SSLSocket s = open()) {
      s.startHandshake();
      long start = System.nanoTime();
      boolean ok = exchange(s, bytes, null);
      double seconds = (System.nanoTime() - start) / 1e9;
      if (!ok) {
        print("error=the echo differs");
        return 1;
      }
      print(String.format("bytes=%d seconds=%.3f rate=%.1f", bytes, seconds, bytes / seconds));
    }
    return 0;
  }

  // ------------------------------------------------------------ managers

  // Accepts every certificate: used only when no --ca was given.
  private static final class AnyCertificate implements X509TrustManager {
    @Override
    public void checkClientTrusted(X509Certificate[] chain, String authType) {}

    @Override
    public void checkServerTrusted(X509Certificate[] chain, String authType) {}

    @Override
    public X509Certificate[] getAcceptedIssuers() {
      return new X509Certificate[0];
    }
  }

  // The key manager of our certificate. Java asks a client's key manager
  // for an alias only when the server sent a certificate request; it
  // records that and the CA names the request listed.
  private static final class RecordingKeyManager extends X509ExtendedKeyManager {
    private final X509ExtendedKeyManager inner;
    volatile boolean asked;
    final List<String> issuers = new ArrayList<>();

    RecordingKeyManager(X509ExtendedKeyManager inner) {
      this.inner = inner;
    }

    synchronized void reset() {
      asked = false;
      issuers.clear();
    }

    private synchronized void record(Principal[] names) {
      asked = true;
      issuers.clear();
      if (names != null) {
        for (Principal p : names) issuers.add(p.getName());
      }
    }

    @Override
    public String chooseClientAlias(String[] keyType, Principal[] names, Socket socket) {
      record(names);
      return inner.chooseClientAlias(keyType, null, socket);
    }

    @Override
    public String chooseEngineClientAlias(String[] keyType, Principal[] names, SSLEngine engine) {
      record(names);
      return inner.chooseEngineClientAlias(keyType, null, engine);
    }

    @Override
    public String chooseServerAlias(String keyType, Principal[] names, Socket socket) {
      return inner.chooseServerAlias(keyType, names, socket);
    }

    @Override
    public String chooseEngineServerAlias(String keyType, Principal[] names, SSLEngine engine) {
      return inner.chooseEngineServerAlias(keyType, names, engine);
    }

    @Override
    public String[] getClientAliases(String keyType, Principal[] names) {
      return inner.getClientAliases(keyType, names);
    }

    @Override
    public String[] getServerAliases(String keyType, Principal[] names) {
      return inner.getServerAliases(keyType, names);
    }

    @Override
    public X509Certificate[] getCertificateChain(String alias) {
      return inner.getCertificateChain(alias);
    }

    @Override
    public PrivateKey getPrivateKey(String alias) {
      return inner.getPrivateKey(alias);
    }
  }
}
