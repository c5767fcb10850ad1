// Reads "HASH HEX" lines (the password in hex) and prints one verdict a line:
// 1 accepted, 0 rejected, "! reason" when jBCrypt refused the hash, or
// "- reason" for a password it cannot be given: checkpw takes a String, which
// it encodes as UTF-8, so only bytes that are valid UTF-8 reach it unchanged.
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import org.mindrot.jbcrypt.BCrypt;

public class Check {
    public static void main(String[] args) throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.ISO_8859_1));
        PrintStream out = new PrintStream(System.out, false, "US-ASCII");
        String line;
        while ((line = in.readLine()) != null) {
            if (line.isEmpty()) {
                continue;
            }
            String[] fields = line.split(" ", 2);
            String hash = fields[0];
            String hex = fields.length > 1 ? fields[1] : "";
            byte[] bytes = new byte[hex.length() / 2];
            for (int i = 0; i < bytes.length; ++i) {
                bytes[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
            }
            // A fresh decoder each time: REPORT, so that no byte is replaced.
            CharsetDecoder utf8 = StandardCharsets.UTF_8.newDecoder()
                .onMalformedInput(CodingErrorAction.REPORT)
                .onUnmappableCharacter(CodingErrorAction.REPORT);
            String password;
            try {
                password = utf8.decode(ByteBuffer.wrap(bytes)).toString();
            } catch (CharacterCodingException e) {
                out.println("- not valid UTF-8");
                continue;
            }
            try {
                out.println(BCrypt.checkpw(password, hash) ? "1" : "0");
            } catch (IllegalArgumentException e) {
                out.println("! " + String.valueOf(e.getMessage()).replace('\n', ' '));
            }
        }
        out.flush();
        if (out.checkError()) {
            System.exit(1);
        }
    }
}
