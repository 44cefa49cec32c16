// Java's PKCS #11 provider (SunPKCS11) over a module, as a Java program
// uses a token: its own KeyPairGenerator, KeyStore and Signature. Run with
// the JDK's source launcher, one mode per process:
//
//   java TokenKeyStore.java store CONFIG PIN ALIAS BITS
//     logs in, makes an RSA pair of BITS bits with the provider's
//     KeyPairGenerator (a session pair), signs a self-signed certificate for
//     it with the provider's SHA1withRSA, and stores key and certificate with
//     KeyStore.setKeyEntry; prints "stored ALIAS BITS".
//   java TokenKeyStore.java sign CONFIG PIN ALIAS...
//     logs in and prints the KeyStore's "aliases A,B,..." (sorted); for each
//     ALIAS in turn, finds its key and certificate in the provider's
//     KeyStore, signs with the provider's SHA1withRSA (SHA1withDSA for a DSA
//     key) and checks the signature against the certificate with Java's own
//     RSA (or DSA); prints "signed ALIAS verified SUBJECT" (the
//     certificate's subject).
//   java TokenKeyStore.java watch CONFIG PIN -
//     keeps its KeyStore (and the provider's sessions) open as a server
//     does: for each line "list" on its standard input it loads the
//     KeyStore again (the provider reads the token's objects again) and
//     prints "aliases A,B,..." (sorted); it ends with its input.
//
// CONFIG is a SunPKCS11 configuration file. Any failure ends the program
// with its stack trace and status 1.
import java.io.BufferedReader;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.InputStreamReader;
import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.security.Key;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Security;
import java.security.Signature;
import java.security.cert.Certificate;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAPublicKey;
import java.text.SimpleDateFormat;
import java.util.Collections;
import java.util.Date;
import java.util.List;
import java.util.TimeZone;

public final class TokenKeyStore {
  private TokenKeyStore() {}

  public static void main(String[] args) throws Exception {
    if (args.length < 4) {
      System.err.println("usage: store CONFIG PIN ALIAS BITS | sign CONFIG PIN ALIAS... | watch CONFIG PIN -");
      System.exit(2);
    }
    Provider provider = Security.getProvider("SunPKCS11").configure(args[1]);
    Security.addProvider(provider);
    KeyStore store = KeyStore.getInstance("PKCS11", provider);
    store.load(null, args[2].toCharArray());
    String alias = args[3];
    switch (args[0]) {
      case "store" -> store(provider, store, alias, Integer.parseInt(args[4]));
      case "sign" -> {
        System.out.println("aliases " + sortedAliases(store));
        for (int i = 3; i < args.length; ++i) sign(provider, store, args[i]);
      }
      case "watch" -> watch(store, args[2].toCharArray());
      default -> {
        System.err.println("unknown mode " + args[0]);
        System.exit(2);
      }
    }
  }

  private static void store(Provider provider, KeyStore store, String alias, int bits) throws Exception {
    KeyPairGenerator generator = KeyPairGenerator.getInstance("RSA", provider);
    generator.initialize(bits);
    KeyPair pair = generator.generateKeyPair();
    X509Certificate cert = selfSigned(provider, pair, "CN=" + alias);
    store.setKeyEntry(alias, pair.getPrivate(), null, new Certificate[] {cert});
    System.out.println("stored " + alias + " " + ((RSAPublicKey) pair.getPublic()).getModulus().bitLength());
  }

  private static void sign(Provider provider, KeyStore store, String alias) throws Exception {
    Key key = store.getKey(alias, null);
    Certificate cert = store.getCertificate(alias);
    if (!(key instanceof PrivateKey) || cert == null) throw new IllegalStateException("no key entry " + alias);
    byte[] data = ("signed by " + alias).getBytes(StandardCharsets.UTF_8);
    // The token's signature for the key's algorithm, checked by Java's own.
    boolean dsa = key.getAlgorithm().equals("DSA");
    String algorithm = dsa ? "SHA1withDSA" : "SHA1withRSA";
    Signature signer = Signature.getInstance(algorithm, provider);
    signer.initSign((PrivateKey) key);
    signer.update(data);
    byte[] signature = signer.sign();
    Signature verifier = Signature.getInstance(algorithm, dsa ? "SUN" : "SunRsaSign");
    verifier.initVerify(cert.getPublicKey());
    verifier.update(data);
    if (!verifier.verify(signature)) throw new IllegalStateException("the signature does not verify");
    System.out.println("signed " + alias + " verified " + ((X509Certificate) cert).getSubjectX500Principal());
  }

  private static String sortedAliases(KeyStore store) throws Exception {
    List<String> aliases = Collections.list(store.aliases());
    Collections.sort(aliases);
    return String.join(",", aliases);
  }

  private static void watch(KeyStore store, char[] pin) throws Exception {
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    for (String line; (line = in.readLine()) != null; ) {
      if (!line.equals("list")) continue;
      store.load(null, pin);
      System.out.println("aliases " + sortedAliases(store));
      System.out.flush();
    }
  }

  // ------------------------------------------------ a self-signed certificate

  private static final byte[] SHA1_WITH_RSA = {
    0x30, 0x0d, 0x06, 0x09, 0x2a, (byte) 0x86, 0x48, (byte) 0x86, (byte) 0xf7, 0x0d, 0x01, 0x01, 0x05, 0x05, 0x00
  };

  // A version 1 certificate of the pair's public key, issued by its subject
  // and signed by the pair's private key with the provider's SHA1withRSA.
  private static X509Certificate selfSigned(Provider provider, KeyPair pair, String subject) throws Exception {
    byte[] name = name(subject.substring("CN=".length()));
    long now = System.currentTimeMillis();
    byte[] tbs = der(0x30,
        der(0x02, BigInteger.valueOf(now).toByteArray()),
        SHA1_WITH_RSA,
        name,
        der(0x30, time(new Date(now - 86_400_000L)), time(new Date(now + 30 * 86_400_000L))),
        name,
        pair.getPublic().getEncoded());
    Signature signer = Signature.getInstance("SHA1withRSA", provider);
    signer.initSign(pair.getPrivate());
    signer.update(tbs);
    byte[] signature = signer.sign();
    byte[] bits = new byte[signature.length + 1];  // no unused bits
    System.arraycopy(signature, 0, bits, 1, signature.length);
    byte[] cert = der(0x30, tbs, SHA1_WITH_RSA, der(0x03, bits));
    return (X509Certificate) CertificateFactory.getInstance("X.509")
        .generateCertificate(new ByteArrayInputStream(cert));
  }

  // Name ::= SEQUENCE { SET { SEQUENCE { commonName, UTF8String } } }
  private static byte[] name(String commonName) {
    byte[] cn = {0x06, 0x03, 0x55, 0x04, 0x03};
    return der(0x30, der(0x31, der(0x30, cn, der(0x0c, commonName.getBytes(StandardCharsets.UTF_8)))));
  }

  private static byte[] time(Date when) {
    SimpleDateFormat format = new SimpleDateFormat("yyMMddHHmmss'Z'");
    format.setTimeZone(TimeZone.getTimeZone("UTC"));
    return der(0x17, format.format(when).getBytes(StandardCharsets.US_ASCII));
  }

  // One DER element: the tag, the definite length, the parts one after another.
  private static byte[] der(int tag, byte[]... parts) {
    ByteArrayOutputStream content = new ByteArrayOutputStream();
    for (byte[] part : parts) content.writeBytes(part);
    int length = content.size();
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    out.write(tag);
    if (length < 0x80) {
      out.write(length);
    } else {
      int bytes = length > 0xffff ? 3 : length > 0xff ? 2 : 1;
      out.write(0x80 | bytes);
      for (int i = bytes - 1; i >= 0; --i) out.write(length >>> (8 * i));
    }
    out.writeBytes(content.toByteArray());
    return out.toByteArray();
  }
}
