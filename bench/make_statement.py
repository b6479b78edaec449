"""A settlement statement of a given size for the benchmarks, written by xlwt.

    /usr/bin/python3 make_statement.py TRADES OUT.xls

The sheet "成交明细" has a merged title in row 1, account details in rows 2-9, the headings 合约 and
买/卖 alone in row 10 (the fixed letters merge it) and TRADES fills from row 11, then a totals row "合计". Orders fill in runs of 1 to 10 rows
with the same contract (D) and price (G), about two rows a run, so that the merge takes away about
half of the rows. Beside it stand a small summary sheet and a small positions sheet.

OUT.json receives what the merge must leave: the number of runs (the trade rows after the merge).
The same TRADES always give the same workbook. With --summary a sheet 汇总 besides: a row for
each contract and ten formulas over whole columns of 成交明细 in it. With --monthly the sheet is the monthly report
(交易日期, 合约, 成交序号, 成交时间, ...), headed in row 10, each order's fills at one time.
"""

import json
import random
import sys

import xlwt

TRADES = "成交明细"
FIRST_TRADE_ROW = 10  # 0-based: spreadsheet row 11
HEADINGS = ["成交日期", "交易所", "品种", "合约", "买/卖", "投机/套保", "成交价", "手数", "成交额",
            "开/平", "手续费", "平仓盈亏", "权利金收支", "成交序号"]
# Merged by the fixed letters: row 10 names only 合约 and 买/卖 (three known headings there, without
# 成交时间, would be refused)
ROW10 = [h if h in ("合约", "买/卖") else None for h in HEADINGS]
# --monthly: the monthly report, merged by its headings (lots, turnover, fee and P&L at the same letters)
MONTHLY = ["交易日期", "合约", "成交序号", "成交时间", "买/卖", "投机/套保", "成交价", "手数", "成交额", "开/平",
           "手续费", "平仓盈亏", "实际成交日期"]

# contract -> exchange, product, price around, tick, multiplier, fee per lot (None: by turnover)
CONTRACTS = {
    "rb2405": ("上期所", "螺纹钢", 3650, 1, 10, None),
    "rb2410": ("上期所", "螺纹钢", 3650, 1, 10, None),
    "hc2405": ("上期所", "热轧卷板", 3890, 1, 10, None),
    "IF2406": ("中金所", "沪深300", 3521.4, 0.2, 300, None),
    "IC2406": ("中金所", "中证500", 5402.6, 0.2, 200, None),
    "m2409": ("大商所", "豆粕", 3312, 1, 10, 1.51),
    "y2409": ("大商所", "豆油", 7680, 2, 10, 2.51),
    "au2406": ("上期所", "黄金", 480.52, 0.02, 1000, 10.01),
    "ag2406": ("上期所", "白银", 6012, 1, 15, None),
    "SR409": ("郑商所", "白糖", 6405, 1, 10, 3.01),
    "CF409": ("郑商所", "棉花", 15620, 5, 5, 4.31),
    "i2409": ("大商所", "铁矿石", 852.5, 0.5, 100, None),
    "cu2405": ("上期所", "铜", 70120, 10, 5, None),
    "TA405": ("郑商所", "PTA", 5912, 2, 5, 3.01),
    "MA405": ("郑商所", "甲醇", 2480, 1, 10, 2.01),
    "sc2405": ("上期能源", "原油", 601.3, 0.1, 1000, 20.01),
}

# fills per order: mean about 2.1, so a little over half of the rows merge away
RUN_LENGTHS = list(range(1, 11))
RUN_WEIGHTS = [60, 15, 8, 5, 4, 3, 2, 1, 1, 1]


def _style(font="", align="left", fmt="General", fill=False, bold=False):
    parts = ["borders: left thin, right thin, top thin, bottom thin", "align: horiz %s, vert center" % align]
    fonts = [f for f in (font, "bold on" if bold else "") if f]
    if fonts:
        parts.append("font: " + ", ".join(fonts))
    if fill:
        parts.append("pattern: pattern solid, fore_colour gray25")
    return xlwt.easyxf("; ".join(parts), num_format_str=fmt)


def _orders(rng, trades):
    """(contract, price, side, offsets of the fills) until `trades` fills; neighbours differ in
    contract or price, so every order is one run."""
    names = list(CONTRACTS)
    orders, left, last = [], trades, None
    while left > 0:
        fills = min(left, rng.choices(RUN_LENGTHS, RUN_WEIGHTS)[0])
        while True:
            contract = rng.choice(names)
            _, _, base, tick, _, _ = CONTRACTS[contract]
            price = round(base + rng.randint(-40, 40) * tick, 2)
            if (contract, price) != last:
                break
        last = (contract, price)
        offset = rng.choice(["开", "开", "平", "平今"])
        # one order opens or closes: a run that did both would lose close P&L, and the merge refuses it
        offsets = [offset] * fills
        orders.append((contract, price, rng.choice("买卖"), offsets))
        left -= fills
    return orders


def _header(ws, styles, account, date, headings):
    ncols = len(headings)
    ws.write_merge(0, 0, 0, ncols - 1, "成交明细  Transaction Record", styles["title"])
    ws.row(0).height_mismatch = True
    ws.row(0).height = 24 * 20
    details = [
        ("客户号 Client ID：", account, "客户名称 Client Name：", "测试客户"),
        ("日期 Date：", date, "币种 Currency：", "人民币"),
        ("期货公司 FCM：", "示例期货有限公司", "交易所 Exchange：", "全部"),
        ("结算方式 Mode：", "逐日盯市", "客户类型 Type：", "个人"),
        ("联系电话 Tel：", "400-000-0000", None, None),
        ("备注 Note：", "本结算单仅供测试", None, None),
        (None, None, None, None),
    ]
    for i, (k1, v1, k2, v2) in enumerate(details):
        r = 1 + i
        if k1:
            ws.write(r, 0, k1, styles["label"])
        if v1:
            ws.write_merge(r, r, 2, 4, v1, styles["info"])
        if k2:
            ws.write(r, 6, k2, styles["label"])
        if v2:
            ws.write(r, 9, v2, styles["info"])
    ws.write_merge(8, 8, 0, ncols - 1, "成交记录 Trades", styles["label"])
    for c, h in enumerate(headings):
        ws.write(9, c, h, styles["head"])


# --summary: a sheet 汇总 of these forms for each contract ({c} its cell), as a trader's own sheet
# holds them over whole columns of 成交明细 (xlwt writes a whole column as its 65,536 rows).
SUMMARY_FORMS = [
    "COUNTIF('成交明细'!D1:D65536,{c})",
    "COUNTIF('成交明细'!J1:J65536,\"<>开\")",
    "SUMIF('成交明细'!D1:D65536,{c},'成交明细'!H1:H65536)",
    "SUMIF('成交明细'!D1:D65536,{c},'成交明细'!K1:K65536)",
    "SUMPRODUCT(('成交明细'!D11:D65536={c})*'成交明细'!H11:H65536)",
    "SUMPRODUCT(1*('成交明细'!D11:D65536={c}),'成交明细'!K11:K65536)",
    "VLOOKUP({c},'成交明细'!D1:H65536,4,FALSE)",
    "MATCH({c},'成交明细'!D1:D65536,0)",
    "INDEX('成交明细'!G1:G65536,MATCH({c},'成交明细'!D1:D65536,0))",
    "COUNTBLANK('成交明细'!L11:L65536)",
]


def build(trades, path, formulas=False, monthly=False, summary_sheet=False):
    rng = random.Random(trades)
    date = "20240315"
    account = "%010d" % rng.randint(8000000000, 8999999999)
    styles = {
        "title": _style(font="height 320", align="center", bold=True),
        "label": _style(bold=True),
        "info": _style(),
        "head": _style(align="center", fill=True, bold=True),
        "text": _style(),
        "num2": _style(align="right", fmt="#,##0.00"),
        "int": _style(align="right", fmt="0"),
        "total": _style(bold=True),
        "total2": _style(align="right", fmt="#,##0.00", bold=True),
    }
    column_styles = [styles[s] for s in ("text", "text", "text", "text", "text", "text", "num2", "int",
                                         "num2", "text", "num2", "num2", "num2", "text")]
    headings = MONTHLY if monthly else ROW10

    wb = xlwt.Workbook(encoding="utf-8")
    summary = wb.add_sheet("客户交易结算日报")
    ws = wb.add_sheet(TRADES)
    positions = wb.add_sheet("持仓明细")
    _header(ws, styles, account, date, headings)

    orders = _orders(rng, trades)
    seq = 10000000
    row = flushed = FIRST_TRADE_ROW
    totals = {7: 0, 8: 0.0, 10: 0.0, 11: 0.0}
    for number, (contract, price, side, offsets) in enumerate(orders):
        exchange, product, _, tick, mult, fee_per_lot = CONTRACTS[contract]
        seconds = 9 * 3600 + number * 7 % (6 * 3600)
        time = "%02d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)
        for offset in offsets:
            lots = rng.choice([1, 1, 1, 2, 2, 3, 5, 10])
            turnover = round(price * lots * mult, 2)
            fee = round(fee_per_lot * lots, 2) if fee_per_lot else round(turnover * 0.0001, 2)
            pnl = 0 if offset == "开" else round(rng.randint(-60, 60) * tick * lots * mult, 2)
            seq += rng.randint(1, 40)
            values = [date, exchange, product, contract, side, "投机", price, lots, turnover, offset, fee,
                      pnl, 0, "%08d" % seq]
            if monthly:
                values = [date, contract, "%08d" % seq, time, side, "投机", price, lots, turnover, offset, fee, pnl, date]
            r = ws.row(row)
            for c, v in enumerate(values):
                r.write(c, v, column_styles[c])
            if formulas:
                r.write(14, xlwt.Formula("H%d*G%d" % (row + 1, row + 1)), styles["num2"])
            totals[7] += lots
            totals[8] += turnover
            totals[10] += fee
            totals[11] += pnl
            row += 1
        # xlwt keeps every row object; flushing finished rows keeps its memory flat
        if row - flushed >= 1000:
            ws.flush_row_data()
            flushed = row
    r = ws.row(row)
    for c in range(len(headings)):
        if c == 0:
            r.write(c, "合计", styles["total"])
        elif formulas and c in (7, 8):
            r.write(c, xlwt.Formula("SUM(%s%d:%s%d)" % ("HI"[c - 7], FIRST_TRADE_ROW + 1, "HI"[c - 7], row)),
                    styles["total2"])
        elif c in totals:
            r.write(c, round(totals[c], 2), styles["total2"])
        else:
            r.write(c, None, styles["total"])
    if formulas:
        r.write(14, xlwt.Formula("SUM(O%d:O%d)" % (FIRST_TRADE_ROW + 1, row)), styles["total2"])
    for c, w in {0: 11, 3: 9, 6: 10, 8: 14, 13: 11}.items():
        ws.col(c).width = w * 256

    summary.write_merge(0, 0, 0, 7, "客户交易结算日报  Settlement Statement", styles["title"])
    items = [("客户号", account), ("日期", date), ("上日结存", 1000000.00), ("当日出入金", 0.0),
             ("平仓盈亏", round(totals[11], 2)), ("手续费", round(totals[10], 2)),
             ("当日结存", round(1000000.00 + totals[11] - totals[10], 2)), ("风险度", "12.35%")]
    for i, (k, v) in enumerate(items):
        summary.write(2 + i, 0, k, styles["label"])
        summary.write(2 + i, 2, v, styles["num2"] if isinstance(v, float) else styles["info"])

    heads = ["交易所", "品种", "合约", "买持", "买均价", "卖持", "卖均价", "昨结算", "今结算", "持仓盯市盈亏"]
    for c, h in enumerate(heads):
        positions.write(0, c, h, styles["head"])
    for i, contract in enumerate(["rb2405", "m2409", "au2406", "IF2406"]):
        exchange, product, base, tick, mult, _ = CONTRACTS[contract]
        vals = [exchange, product, contract, rng.randint(0, 20), float(base), rng.randint(0, 10),
                float(base + tick), float(base), float(base + 2 * tick), round(2 * tick * mult, 2)]
        for c, v in enumerate(vals):
            positions.write(1 + i, c, v, styles["text"] if isinstance(v, str) else
                            styles["int"] if isinstance(v, int) else styles["num2"])

    if summary_sheet:
        sheet = wb.add_sheet("汇总")
        for i, contract in enumerate(CONTRACTS):
            sheet.write(1 + i, 0, contract)
            for k, form in enumerate(SUMMARY_FORMS):
                sheet.write(1 + i, 1 + k, xlwt.Formula(form.format(c="A%d" % (2 + i))))

    wb.save(path)
    with open(path + ".json", "w", encoding="utf-8") as f:
        json.dump({"trades": trades, "runs": len(orders), "totals_row": FIRST_TRADE_ROW + trades}, f)


if __name__ == "__main__":
    formulas = "--formulas" in sys.argv
    monthly = "--monthly" in sys.argv
    summary_sheet = "--summary" in sys.argv
    args = [a for a in sys.argv[1:] if a not in ("--formulas", "--monthly", "--summary")]
    if len(args) != 2:
        sys.exit("usage: make_statement.py [--formulas] [--monthly] [--summary] TRADES OUT.xls  (--formulas: O = H*G on "
                 "every fill, SUM totals; --monthly: the monthly report with its headings; --summary: a sheet of "
                 "formulas over whole columns)")
    n = int(args[0])
    if not 1 <= n <= 65536 - FIRST_TRADE_ROW - 1:
        sys.exit("TRADES must lie in 1..%d (the sheet's 65,536 rows)" % (65536 - FIRST_TRADE_ROW - 1))
    build(n, args[1], formulas, monthly, summary_sheet)
