// Reads .xls files with Apache POI HSSF and prints each as one line of JSON on standard output.
// Paths come as arguments, or, without arguments, one a line on standard input (a reader that
// stays up for many files). POI's own warnings (SystemOutLogger) are caught per file.
//
// {"path":..., "sheets":[{"name", "cells":[[row,col,kind,value,formula-or-null]], "merged":[[r1,c1,r2,c2]],
//   "hidden_columns":[..], "row_heights":[[row,twips]], "hidden_rows":[..], "comments":[[row,col,text,author]],
//   "hyperlinks":[[r1,c1,r2,c2,address]]}], "warnings":[..]}
// or {"path":..., "error":"...", "warnings":[..]}

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;

import org.apache.poi.hssf.record.RowRecord;
import org.apache.poi.hssf.usermodel.HSSFCell;
import org.apache.poi.hssf.usermodel.HSSFComment;
import org.apache.poi.hssf.usermodel.HSSFHyperlink;
import org.apache.poi.hssf.usermodel.HSSFRichTextString;
import org.apache.poi.hssf.usermodel.HSSFRow;
import org.apache.poi.hssf.usermodel.HSSFSheet;
import org.apache.poi.hssf.usermodel.HSSFWorkbook;
import org.apache.poi.poifs.filesystem.POIFSFileSystem;
import org.apache.poi.ss.usermodel.CellType;
import org.apache.poi.ss.usermodel.FormulaError;
import org.apache.poi.ss.util.CellRangeAddress;

public class PoiRead {
    static final PrintStream OUT = new PrintStream(new java.io.FileOutputStream(java.io.FileDescriptor.out), true,
            StandardCharsets.UTF_8);

    static String q(String s) {
        if (s == null) return "null";
        StringBuilder b = new StringBuilder("\"");
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c == '"' || c == '\\') b.append('\\').append(c);
            else if (c < 0x20) b.append(String.format("\\u%04x", (int) c));
            else b.append(c);
        }
        return b.append('"').toString();
    }

    static String num(double d) {
        if (Double.isNaN(d) || Double.isInfinite(d)) return q(Double.toString(d));
        return Double.toString(d);
    }

    static String value(HSSFCell cell, CellType type) {
        switch (type) {
            case NUMERIC: return "\"number\"," + num(cell.getNumericCellValue());
            case STRING: return "\"text\"," + q(cell.getRichStringCellValue().getString());
            case BOOLEAN: return "\"bool\"," + cell.getBooleanCellValue();
            case ERROR: {
                String text;
                try {
                    text = FormulaError.forInt(cell.getErrorCellValue()).getString();
                } catch (IllegalArgumentException e) {
                    text = "#ERR" + cell.getErrorCellValue();
                }
                return "\"error\"," + q(text);
            }
            default: return null;
        }
    }

    static void sheet(StringBuilder b, HSSFSheet sheet, StringBuilder warnings, Method rowRecord) throws Exception {
        b.append("{\"name\":").append(q(sheet.getSheetName())).append(",\"cells\":[");
        boolean first = true;
        StringBuilder heights = new StringBuilder(), hiddenRows = new StringBuilder();
        for (org.apache.poi.ss.usermodel.Row r : sheet) {
            HSSFRow row = (HSSFRow) r;
            RowRecord rec = (RowRecord) rowRecord.invoke(row);
            if (rec.getBadFontHeight()) {
                if (heights.length() > 0) heights.append(',');
                heights.append('[').append(row.getRowNum()).append(',').append(rec.getHeight()).append(']');
            }
            if (row.getZeroHeight()) {
                if (hiddenRows.length() > 0) hiddenRows.append(',');
                hiddenRows.append(row.getRowNum());
            }
            for (org.apache.poi.ss.usermodel.Cell c : row) {
                HSSFCell cell = (HSSFCell) c;
                CellType type = cell.getCellType();
                String formula = null;
                if (type == CellType.FORMULA) {
                    try {
                        formula = cell.getCellFormula();
                    } catch (RuntimeException e) {
                        warnings.append(warnings.length() > 0 ? "," : "").append(q("formula at "
                                + cell.getAddress() + ": " + e));
                    }
                    type = cell.getCachedFormulaResultType();
                }
                String v = value(cell, type);
                if (v == null) continue;
                if (!first) b.append(',');
                first = false;
                b.append('[').append(cell.getRowIndex()).append(',').append(cell.getColumnIndex()).append(',')
                        .append(v).append(',').append(q(formula)).append(']');
            }
        }
        b.append("],\"merged\":[");
        for (int i = 0; i < sheet.getNumMergedRegions(); i++) {
            CellRangeAddress m = sheet.getMergedRegion(i);
            if (i > 0) b.append(',');
            b.append('[').append(m.getFirstRow()).append(',').append(m.getFirstColumn()).append(',')
                    .append(m.getLastRow()).append(',').append(m.getLastColumn()).append(']');
        }
        b.append("],\"hidden_columns\":[");
        first = true;
        for (int c = 0; c < 256; c++) {
            if (sheet.isColumnHidden(c)) {
                if (!first) b.append(',');
                first = false;
                b.append(c);
            }
        }
        b.append("],\"row_heights\":[").append(heights).append("],\"hidden_rows\":[").append(hiddenRows);
        b.append("],\"comments\":[");
        first = true;
        for (java.util.Map.Entry<org.apache.poi.ss.util.CellAddress, HSSFComment> e : sheet.getCellComments().entrySet()) {
            if (!first) b.append(',');
            first = false;
            HSSFRichTextString text = e.getValue().getString();
            String author = e.getValue().getAuthor();
            b.append('[').append(e.getKey().getRow()).append(',').append(e.getKey().getColumn()).append(',')
                    .append(q(text == null ? "" : text.getString())).append(',').append(q(author == null ? "" : author)).append(']');
        }
        b.append("],\"hyperlinks\":[");
        first = true;
        for (HSSFHyperlink h : sheet.getHyperlinkList()) {
            if (!first) b.append(',');
            first = false;
            b.append('[').append(h.getFirstRow()).append(',').append(h.getFirstColumn()).append(',')
                    .append(h.getLastRow()).append(',').append(h.getLastColumn()).append(',').append(q(h.getAddress())).append(']');
        }
        b.append("]}");
    }

    static String read(String path, ByteArrayOutputStream log) {
        StringBuilder warnings = new StringBuilder();
        StringBuilder b = new StringBuilder("{\"path\":").append(q(path));
        try (POIFSFileSystem fs = new POIFSFileSystem(new File(path), true);
             HSSFWorkbook wb = new HSSFWorkbook(fs.getRoot(), true)) {
            Method rowRecord = HSSFRow.class.getDeclaredMethod("getRowRecord");
            rowRecord.setAccessible(true);
            StringBuilder sheets = new StringBuilder();
            for (int i = 0; i < wb.getNumberOfSheets(); i++) {
                if (i > 0) sheets.append(',');
                sheet(sheets, wb.getSheetAt(i), warnings, rowRecord);
            }
            b.append(",\"sheets\":[").append(sheets).append(']');
        } catch (Throwable e) {
            b.append(",\"error\":").append(q(e.getClass().getName() + ": " + e.getMessage()));
        }
        System.out.flush();
        for (String line : log.toString(StandardCharsets.UTF_8).split("\n")) {
            if (line.isBlank()) continue;
            warnings.append(warnings.length() > 0 ? "," : "").append(q(line));
        }
        log.reset();
        return b.append(",\"warnings\":[").append(warnings).append("]}").toString();
    }

    public static void main(String[] args) throws Exception {
        // POI logs through System.out: catch it so that standard output carries only JSON.
        ByteArrayOutputStream log = new ByteArrayOutputStream();
        System.setOut(new PrintStream(log, true, StandardCharsets.UTF_8));
        if (args.length > 0) {
            for (String path : args) OUT.println(read(path, log));
            return;
        }
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        String line;
        while ((line = in.readLine()) != null) {
            if (line.isEmpty()) continue;
            OUT.println(read(line, log));
        }
    }
}
