// The peer of bench/ldaps_bench.py: a Java JNDI client reading one entry
// again and again over SSL 3.0, with one context per thread, and printing
// its rate as "searches_per_second=N".
//
//   java -Djava.security.properties=tests/ssl/java/sslv3.security \
//        -Djdk.tls.useExtendedMasterSecret=false -Dldaps.bench.ca=CA.pem \
//        [-Dldaps.bench.suites=SUITE,...] \
//        LdapsJndiBench HOST PORT THREADS SECONDS BINDDN PASSWORD ENTRYDN
import java.io.FileInputStream;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.security.KeyStore;
import java.security.cert.Certificate;
import java.security.cert.CertificateFactory;
import java.util.ArrayList;
import java.util.Hashtable;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import javax.naming.Context;
import javax.naming.directory.DirContext;
import javax.naming.directory.InitialDirContext;
import javax.net.SocketFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.SSLSocketFactory;
import javax.net.ssl.TrustManagerFactory;

public class LdapsJndiBench {
  // The socket factory JNDI asks for by class name: SSL 3.0 only, trusting
  // the CA certificate named by the property ldaps.bench.ca.
  public static class Ssl3Factory extends SSLSocketFactory {
    private static SSLSocketFactory inner;

    private static synchronized SSLSocketFactory inner() {
      if (inner == null) {
        try (InputStream in = new FileInputStream(System.getProperty("ldaps.bench.ca"))) {
          Certificate ca = CertificateFactory.getInstance("X.509").generateCertificate(in);
          KeyStore ks = KeyStore.getInstance(KeyStore.getDefaultType());
          ks.load(null, null);
          ks.setCertificateEntry("ca", ca);
          TrustManagerFactory tmf = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
          tmf.init(ks);
          SSLContext ctx = SSLContext.getInstance("SSLv3");
          ctx.init(null, tmf.getTrustManagers(), null);
          inner = ctx.getSocketFactory();
        } catch (Exception e) {
          throw new RuntimeException(e);
        }
      }
      return inner;
    }

    public static SocketFactory getDefault() { return new Ssl3Factory(); }

    // SSL 3.0 only, and requests sent at once (as our client's are) rather
    // than held back by the small-packet delay.
    private static Socket ssl3(Socket s) throws java.io.IOException {
      ((SSLSocket) s).setEnabledProtocols(new String[] {"SSLv3"});
      // A stream cipher: with a block cipher the Java stack splits every
      // record in two (1/n-1), which a relay forwards as two writes.
      String suites = System.getProperty("ldaps.bench.suites");
      if (suites != null) ((SSLSocket) s).setEnabledCipherSuites(suites.split(","));
      s.setTcpNoDelay(true);
      return s;
    }

    @Override public Socket createSocket() throws java.io.IOException { return ssl3(inner().createSocket()); }
    @Override public Socket createSocket(Socket s, String host, int port, boolean autoClose) throws java.io.IOException {
      return ssl3(inner().createSocket(s, host, port, autoClose));
    }
    @Override public Socket createSocket(String host, int port) throws java.io.IOException {
      return ssl3(inner().createSocket(host, port));
    }
    @Override public Socket createSocket(String host, int port, InetAddress local, int localPort) throws java.io.IOException {
      return ssl3(inner().createSocket(host, port, local, localPort));
    }
    @Override public Socket createSocket(InetAddress host, int port) throws java.io.IOException {
      return ssl3(inner().createSocket(host, port));
    }
    @Override public Socket createSocket(InetAddress address, int port, InetAddress local, int localPort)
        throws java.io.IOException {
      return ssl3(inner().createSocket(address, port, local, localPort));
    }
    @Override public String[] getDefaultCipherSuites() { return inner().getDefaultCipherSuites(); }
    @Override public String[] getSupportedCipherSuites() { return inner().getSupportedCipherSuites(); }
  }

  public static void main(String[] args) throws Exception {
    final String host = args[0];
    final int port = Integer.parseInt(args[1]);
    final int threads = Integer.parseInt(args[2]);
    final long seconds = Long.parseLong(args[3]);
    final String bindDn = args[4], password = args[5], entry = args[6];
    final AtomicLong count = new AtomicLong();
    final long[] window = new long[2];
    List<Thread> workers = new ArrayList<>();
    final List<Throwable> failures = new ArrayList<>();
    final java.util.concurrent.CyclicBarrier ready = new java.util.concurrent.CyclicBarrier(threads, () -> {
      window[0] = System.nanoTime();
      window[1] = window[0] + seconds * 1_000_000_000L;
    });
    for (int t = 0; t < threads; t++) {
      Thread w = new Thread(() -> {
        try {
          Hashtable<String, Object> env = new Hashtable<>();
          env.put(Context.INITIAL_CONTEXT_FACTORY, "com.sun.jndi.ldap.LdapCtxFactory");
          env.put(Context.PROVIDER_URL, "ldaps://" + host + ":" + port);
          env.put(Context.SECURITY_AUTHENTICATION, "simple");
          env.put(Context.SECURITY_PRINCIPAL, bindDn);
          env.put(Context.SECURITY_CREDENTIALS, password);
          env.put("java.naming.ldap.factory.socket", Ssl3Factory.class.getName());
          env.put("com.sun.jndi.ldap.connect.pool", "false");
          DirContext ctx = new InitialDirContext(env);
          ctx.getAttributes(entry);
          ready.await();
          while (System.nanoTime() < window[1]) {
            ctx.getAttributes(entry);
            count.incrementAndGet();
          }
          ctx.close();
        } catch (Throwable e) {
          synchronized (failures) { failures.add(e); }
          ready.reset();
        }
      });
      workers.add(w);
      w.start();
    }
    for (Thread w : workers) w.join();
    if (!failures.isEmpty()) {
      failures.get(0).printStackTrace();
      System.exit(1);
    }
    double elapsed = seconds;
    System.out.println("searches_per_second=" + (long) (count.get() / elapsed));
  }
}
