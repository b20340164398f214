"""Multilingual text in the seven languages of the user interface, written for this project.

The tokenizer fixture is trained on it, and the tokenizer test lines are built from it. The
sentences talk about files, folders and everyday things so that the vocabulary looks like what
the program embeds.
"""

import random

SENTENCES = {
    "en": [
        "The quarterly report is stored in the documents folder.",
        "Please move the holiday photos into a new album before Friday.",
        "Search results are sorted by relevance and then by name.",
        "A backup of the project was created last night at 11:45 PM.",
        "Delete the temporary files to free up disk space.",
        "The meeting notes mention the budget, the schedule and the new office.",
        "Invoices from March are missing from the shared drive.",
        "She renamed the spreadsheet to keep track of the monthly expenses.",
        "Open the presentation and check the slides about customer feedback.",
        "My grandmother's recipe for apple pie needs three cups of flour.",
        "The train to Edinburgh leaves from platform nine at half past seven.",
        "Compress the folder before sending it by e-mail.",
        "Duplicate files waste space; the scan found 1,204 copies.",
        "The contract must be signed and returned within fourteen days.",
        "Our vacation in Portugal was sunny, relaxing and far too short.",
        "Music, videos and pictures are grouped by the date they were taken.",
        "Restore the deleted report from the recycle bin.",
        "The index is being rebuilt; this may take a few minutes.",
        "Tag the receipts with 'tax 2024' so they are easy to find.",
        "Machine learning models turn sentences into vectors of numbers.",
        "The weather forecast predicts heavy rain over the weekend.",
        "Students submitted their essays about climate change and renewable energy.",
        "Remember to water the plants and feed the cat while I'm away.",
        "An unexpected error occurred while reading the archive.",
        "The camera saved the raw images next to the compressed copies.",
        "Financial statements, payroll records and tax returns belong in one place.",
        "Which version of the design document is the latest one?",
        "The library closes at six o'clock on Saturdays.",
        "Sort the downloads by size to see what takes the most room.",
        "A quick brown fox jumps over the lazy dog near the river bank.",
        "Health insurance papers and medical results are kept private.",
        "The spreadsheet lists every employee, their department and start date.",
        "Our team celebrated the product launch with pizza and cake.",
        "Check the log file if the import fails again.",
        "Her thesis explores the history of printing in medieval Europe.",
    ],
    "zh": [
        "季度报告保存在文档文件夹中。",
        "请在周五之前把假期照片移到新相册里。",
        "搜索结果先按相关性排序，再按名称排序。",
        "项目的备份是在昨晚十一点四十五分创建的。",
        "删除临时文件可以释放磁盘空间。",
        "会议纪要提到了预算、进度安排和新办公室。",
        "共享盘里缺少三月份的发票。",
        "她重命名了电子表格，用来记录每月的开支。",
        "打开演示文稿，检查关于客户反馈的幻灯片。",
        "奶奶做苹果派的食谱需要三杯面粉。",
        "去上海的高铁七点半从九号站台出发。",
        "发送邮件之前先把文件夹压缩一下。",
        "重复文件浪费空间，扫描发现了一千二百零四个副本。",
        "合同必须在十四天内签字并寄回。",
        "我们在云南的假期阳光明媚，轻松愉快，可惜太短了。",
        "音乐、视频和图片按拍摄日期分组。",
        "从回收站恢复被删除的报告。",
        "正在重建索引，可能需要几分钟。",
        "给收据加上“二〇二四年税务”标签，方便以后查找。",
        "机器学习模型把句子变成一串数字向量。",
        "天气预报说周末会有大雨。",
        "学生们提交了关于气候变化和可再生能源的论文。",
        "我不在家的时候，记得给花浇水、给猫喂食。",
        "读取压缩包时发生了意外错误。",
        "相机把原始图像保存在压缩副本旁边。",
        "财务报表、工资记录和纳税申报表应该放在一起。",
        "设计文档的哪个版本是最新的？",
        "图书馆每周六下午六点关门。",
        "按大小排列下载的文件，看看什么最占地方。",
        "健康保险文件和体检结果要妥善保管。",
        "这个表格列出了每位员工的部门和入职日期。",
        "我们团队用披萨和蛋糕庆祝了产品发布。",
        "如果导入再次失败，请查看日志文件。",
        "她的论文研究了中世纪欧洲印刷术的历史。",
        "人工智能可以帮你整理电脑里的文件。",
    ],
    "ja": [
        "四半期報告書はドキュメントフォルダーに保存されています。",
        "金曜日までに休暇の写真を新しいアルバムに移動してください。",
        "検索結果は関連度順、次に名前順で並べ替えられます。",
        "プロジェクトのバックアップは昨夜十一時四十五分に作成されました。",
        "一時ファイルを削除してディスクの空き容量を増やしましょう。",
        "会議のメモには予算、スケジュール、新しいオフィスのことが書かれています。",
        "共有ドライブから三月分の請求書が見つかりません。",
        "彼女は毎月の支出を記録するために表計算ファイルの名前を変えました。",
        "プレゼンテーションを開いて、お客様の声に関するスライドを確認してください。",
        "祖母のアップルパイのレシピには小麦粉が三カップ必要です。",
        "京都行きの新幹線は七時半に九番線から発車します。",
        "メールで送る前にフォルダーを圧縮してください。",
        "重複ファイルは容量の無駄です。スキャンで千二百四件のコピーが見つかりました。",
        "契約書は十四日以内に署名して返送してください。",
        "沖縄での休暇は晴れていて、のんびりできましたが、短すぎました。",
        "音楽、動画、写真は撮影日ごとにまとめられます。",
        "ごみ箱から削除したレポートを元に戻します。",
        "インデックスを再構築しています。数分かかることがあります。",
        "領収書に「税金2024」というタグを付けると探しやすくなります。",
        "機械学習モデルは文章を数値のベクトルに変換します。",
        "週末は大雨になるという天気予報です。",
        "学生たちは気候変動と再生可能エネルギーについてのレポートを提出しました。",
        "留守の間、植物に水をやって猫にえさをあげてね。",
        "アーカイブの読み込み中に予期しないエラーが発生しました。",
        "カメラは圧縮したコピーの隣にRAW画像を保存しました。",
        "財務諸表、給与記録、確定申告書は一か所にまとめましょう。",
        "設計書のどのバージョンが最新ですか？",
        "図書館は土曜日の午後六時に閉まります。",
        "ダウンロードしたファイルをサイズ順に並べて、何が一番場所を取っているか確認します。",
        "健康保険の書類や検査結果は大切に保管してください。",
        "ひらがなとカタカナと漢字が混ざった文章もきちんと扱えます。",
        "チームは製品の発売をピザとケーキでお祝いしました。",
        "インポートがまた失敗したらログファイルを確認してください。",
        "彼女の論文は中世ヨーロッパの印刷の歴史を探っています。",
    ],
    "de": [
        "Der Quartalsbericht liegt im Ordner Dokumente.",
        "Bitte verschiebe die Urlaubsfotos bis Freitag in ein neues Album.",
        "Die Suchergebnisse werden nach Relevanz und dann nach Namen sortiert.",
        "Eine Sicherung des Projekts wurde gestern um 23:45 Uhr erstellt.",
        "Lösche die temporären Dateien, um Speicherplatz freizugeben.",
        "Im Besprechungsprotokoll stehen das Budget, der Zeitplan und das neue Büro.",
        "Die Rechnungen aus dem März fehlen auf dem gemeinsamen Laufwerk.",
        "Sie hat die Tabelle umbenannt, um die monatlichen Ausgaben zu verfolgen.",
        "Öffne die Präsentation und prüfe die Folien zum Kundenfeedback.",
        "Das Apfelkuchenrezept meiner Großmutter braucht drei Tassen Mehl.",
        "Der Zug nach München fährt um halb acht von Gleis neun ab.",
        "Komprimiere den Ordner, bevor du ihn per E-Mail verschickst.",
        "Doppelte Dateien verschwenden Platz; die Prüfung fand 1.204 Kopien.",
        "Der Vertrag muss innerhalb von vierzehn Tagen unterschrieben zurückgeschickt werden.",
        "Unser Urlaub an der Ostsee war sonnig, erholsam und viel zu kurz.",
        "Musik, Videos und Bilder werden nach Aufnahmedatum gruppiert.",
        "Stelle den gelöschten Bericht aus dem Papierkorb wieder her.",
        "Der Index wird neu aufgebaut; das kann einige Minuten dauern.",
        "Markiere die Quittungen mit „Steuer 2024“, damit sie leicht zu finden sind.",
        "Modelle des maschinellen Lernens verwandeln Sätze in Zahlenvektoren.",
        "Die Wettervorhersage kündigt für das Wochenende starken Regen an.",
        "Die Studierenden reichten Aufsätze über Klimawandel und erneuerbare Energien ein.",
        "Denk daran, die Pflanzen zu gießen und die Katze zu füttern, während ich weg bin.",
        "Beim Lesen des Archivs ist ein unerwarteter Fehler aufgetreten.",
        "Die Kamera speicherte die Rohbilder neben den komprimierten Kopien.",
        "Jahresabschlüsse, Gehaltsabrechnungen und Steuererklärungen gehören an einen Ort.",
        "Welche Version des Entwurfsdokuments ist die neueste?",
        "Die Bücherei schließt samstags um achtzehn Uhr.",
        "Sortiere die Downloads nach Größe, um zu sehen, was am meisten Platz belegt.",
        "Krankenversicherungsunterlagen und Befunde werden vertraulich aufbewahrt.",
        "Die Straßenbahnhaltestelle gegenüber der Bäckerei wird umgebaut.",
        "Unser Team feierte die Markteinführung mit Pizza und Kuchen.",
        "Prüfe die Protokolldatei, falls der Import erneut fehlschlägt.",
        "Ihre Doktorarbeit untersucht die Geschichte des Buchdrucks im mittelalterlichen Europa.",
    ],
    "es": [
        "El informe trimestral está guardado en la carpeta de documentos.",
        "Por favor, mueve las fotos de las vacaciones a un álbum nuevo antes del viernes.",
        "Los resultados de búsqueda se ordenan por relevancia y luego por nombre.",
        "Anoche a las 23:45 se creó una copia de seguridad del proyecto.",
        "Elimina los archivos temporales para liberar espacio en el disco.",
        "Las notas de la reunión mencionan el presupuesto, el calendario y la nueva oficina.",
        "Faltan las facturas de marzo en la unidad compartida.",
        "Ella cambió el nombre de la hoja de cálculo para controlar los gastos mensuales.",
        "Abre la presentación y revisa las diapositivas sobre la opinión de los clientes.",
        "La receta de tarta de manzana de mi abuela necesita tres tazas de harina.",
        "El tren a Sevilla sale del andén nueve a las siete y media.",
        "Comprime la carpeta antes de enviarla por correo electrónico.",
        "Los archivos duplicados desperdician espacio; el análisis encontró 1.204 copias.",
        "El contrato debe firmarse y devolverse en un plazo de catorce días.",
        "Nuestras vacaciones en Galicia fueron soleadas, tranquilas y demasiado cortas.",
        "La música, los vídeos y las imágenes se agrupan por fecha de captura.",
        "Restaura el informe eliminado desde la papelera de reciclaje.",
        "El índice se está reconstruyendo; esto puede tardar unos minutos.",
        "Etiqueta los recibos con «impuestos 2024» para encontrarlos fácilmente.",
        "Los modelos de aprendizaje automático convierten frases en vectores de números.",
        "El pronóstico del tiempo anuncia lluvias intensas durante el fin de semana.",
        "Los estudiantes entregaron ensayos sobre el cambio climático y las energías renovables.",
        "¿Puedes regar las plantas y dar de comer al gato mientras estoy fuera?",
        "Se produjo un error inesperado al leer el archivo comprimido.",
        "La cámara guardó las imágenes sin procesar junto a las copias comprimidas.",
        "Los estados financieros, las nóminas y las declaraciones de la renta van juntos.",
        "¿Qué versión del documento de diseño es la más reciente?",
        "La biblioteca cierra a las seis de la tarde los sábados.",
        "Ordena las descargas por tamaño para ver qué ocupa más espacio.",
        "Los papeles del seguro médico y los resultados de los análisis son privados.",
        "El niño pequeño comió una piña en la montaña con su señora madre.",
        "Nuestro equipo celebró el lanzamiento del producto con pizza y pastel.",
        "Revisa el archivo de registro si la importación vuelve a fallar.",
        "Su tesis explora la historia de la imprenta en la Europa medieval.",
    ],
    "fr": [
        "Le rapport trimestriel est enregistré dans le dossier Documents.",
        "Merci de déplacer les photos de vacances dans un nouvel album avant vendredi.",
        "Les résultats de recherche sont triés par pertinence, puis par nom.",
        "Une sauvegarde du projet a été créée hier soir à 23 h 45.",
        "Supprimez les fichiers temporaires pour libérer de l'espace disque.",
        "Le compte rendu de la réunion évoque le budget, le calendrier et le nouveau bureau.",
        "Les factures de mars manquent sur le lecteur partagé.",
        "Elle a renommé le tableur pour suivre les dépenses mensuelles.",
        "Ouvrez la présentation et vérifiez les diapositives sur les retours des clients.",
        "La recette de tarte aux pommes de ma grand-mère demande trois tasses de farine.",
        "Le train pour Lyon part du quai neuf à sept heures et demie.",
        "Compressez le dossier avant de l'envoyer par courriel.",
        "Les fichiers en double gaspillent de la place : l'analyse a trouvé 1 204 copies.",
        "Le contrat doit être signé et renvoyé sous quatorze jours.",
        "Nos vacances en Bretagne étaient ensoleillées, reposantes et bien trop courtes.",
        "La musique, les vidéos et les images sont regroupées par date de prise de vue.",
        "Restaurez le rapport supprimé depuis la corbeille.",
        "L'index est en cours de reconstruction ; cela peut prendre quelques minutes.",
        "Étiquetez les reçus avec « impôts 2024 » pour les retrouver facilement.",
        "Les modèles d'apprentissage automatique transforment les phrases en vecteurs de nombres.",
        "La météo annonce de fortes pluies pendant le week-end.",
        "Les étudiants ont rendu des dissertations sur le changement climatique et les énergies renouvelables.",
        "Pense à arroser les plantes et à nourrir le chat pendant mon absence.",
        "Une erreur inattendue s'est produite lors de la lecture de l'archive.",
        "L'appareil photo a enregistré les images brutes à côté des copies compressées.",
        "États financiers, fiches de paie et déclarations d'impôts vont au même endroit.",
        "Quelle version du document de conception est la plus récente ?",
        "La bibliothèque ferme à dix-huit heures le samedi.",
        "Triez les téléchargements par taille pour voir ce qui prend le plus de place.",
        "Les papiers de l'assurance maladie et les résultats d'analyses restent confidentiels.",
        "Où est passé le cœur de l'œuvre ? Ça, c'est une très bonne question !",
        "Notre équipe a fêté le lancement du produit avec des pizzas et un gâteau.",
        "Consultez le fichier journal si l'importation échoue encore.",
        "Sa thèse explore l'histoire de l'imprimerie dans l'Europe médiévale.",
    ],
    "ko": [
        "분기 보고서는 문서 폴더에 저장되어 있습니다.",
        "금요일 전에 휴가 사진을 새 앨범으로 옮겨 주세요.",
        "검색 결과는 관련도 순으로, 그다음 이름 순으로 정렬됩니다.",
        "프로젝트 백업은 어젯밤 11시 45분에 만들어졌습니다.",
        "임시 파일을 삭제하면 디스크 공간을 확보할 수 있습니다.",
        "회의록에는 예산, 일정, 그리고 새 사무실 이야기가 있습니다.",
        "공유 드라이브에 3월 청구서가 없습니다.",
        "그녀는 월별 지출을 기록하려고 스프레드시트 이름을 바꿨습니다.",
        "프레젠테이션을 열고 고객 의견에 관한 슬라이드를 확인하세요.",
        "할머니의 사과 파이 요리법에는 밀가루 세 컵이 필요합니다.",
        "부산행 기차는 일곱 시 반에 9번 승강장에서 출발합니다.",
        "이메일로 보내기 전에 폴더를 압축하세요.",
        "중복 파일은 공간을 낭비합니다. 검사에서 1,204개의 사본을 찾았습니다.",
        "계약서는 14일 이내에 서명해서 돌려보내야 합니다.",
        "제주도에서 보낸 휴가는 화창하고 편안했지만 너무 짧았습니다.",
        "음악, 동영상, 사진은 촬영 날짜별로 묶입니다.",
        "휴지통에서 삭제된 보고서를 복원하세요.",
        "색인을 다시 만드는 중입니다. 몇 분 정도 걸릴 수 있습니다.",
        "영수증에 '세금 2024' 태그를 붙이면 쉽게 찾을 수 있습니다.",
        "기계 학습 모델은 문장을 숫자 벡터로 바꿉니다.",
        "일기 예보에 따르면 주말에 비가 많이 온다고 합니다.",
        "학생들은 기후 변화와 재생 에너지에 관한 과제를 제출했습니다.",
        "내가 없는 동안 화분에 물 주고 고양이 밥 챙겨 줘.",
        "압축 파일을 읽는 동안 예기치 않은 오류가 발생했습니다.",
        "카메라는 압축된 사본 옆에 원본 이미지를 저장했습니다.",
        "재무제표, 급여 기록, 세금 신고서는 한곳에 모아 두세요.",
        "설계 문서의 어느 버전이 최신인가요?",
        "도서관은 토요일 오후 여섯 시에 문을 닫습니다.",
        "다운로드한 파일을 크기순으로 정렬해서 무엇이 공간을 가장 많이 차지하는지 보세요.",
        "건강 보험 서류와 검사 결과는 안전하게 보관하세요.",
        "이 표에는 모든 직원의 부서와 입사일이 나와 있습니다.",
        "우리 팀은 피자와 케이크로 제품 출시를 축하했습니다.",
        "가져오기가 다시 실패하면 로그 파일을 확인하세요.",
        "그녀의 논문은 중세 유럽 인쇄술의 역사를 다룹니다.",
    ],
}

# Emoji and symbols that the training text uses; a few others appear only in the test lines so that
# unknown pieces are exercised too.
TRAIN_EMOJI = ["😀", "📁", "📄", "🎉", "✅", "❤️", "👍", "🌧️", "☀️", "🐱", "🍕", "📷"]
RARE_EMOJI = ["🦩", "🧬", "🫠", "👩‍💻", "🏳️‍🌈", "🇩🇪", "🇯🇵", "👍🏽", "🧑🏿‍🚀", "🪐"]
SYMBOLS = ["€", "£", "¥", "%", "&", "#", "@", "→", "…", "©", "½", "²", "№", "™"]
# Text that normalisation changes: full-width forms, ligatures, compatibility characters,
# decomposed accents, odd spaces.
COMPAT = ["ＡＢＣ１２３", "ﬁle", "ﬂow", "①②③", "㈱", "ｶﾀｶﾅ", "Ⅻ", "㎏", "ｈｅｌｌｏ", "e\u0301te\u0301", "n\u0303o",
          "\u1100\u1161\u11a8", "Å", "ﾊﾟｿｺﾝ"]
ODD_SPACES = ["  ", "   ", "\t", "\u00a0", "\u3000", "\u2002", " \t ", "\u200b"]


def training_lines(rng: random.Random, count: int) -> list[str]:
    """Sentences and recombinations of their words, so that the trainer sees many contexts."""
    lines = []
    langs = sorted(SENTENCES)
    for lang in langs:
        lines.extend(SENTENCES[lang])
    while len(lines) < count:
        lang = rng.choice(langs)
        a, b = rng.sample(SENTENCES[lang], 2)
        if lang in ("zh", "ja"):
            cut_a, cut_b = rng.randrange(1, len(a)), rng.randrange(1, len(b))
            line = a[:cut_a] + b[cut_b:]
        else:
            wa, wb = a.split(" "), b.split(" ")
            line = " ".join(wa[: rng.randrange(1, len(wa) + 1)] + wb[rng.randrange(0, len(wb)):])
        if rng.random() < 0.15:
            line += " " + rng.choice(TRAIN_EMOJI)
        if rng.random() < 0.05:
            line = rng.choice(SYMBOLS) + " " + line
        lines.append(line)
    return lines


def test_lines(rng: random.Random, count: int) -> list[str]:
    """Lines for comparing the tokenizer with the reference encoder: plain sentences, mixed
    scripts, emoji, normalisation-sensitive characters and odd spacing inside the line. Lines
    never start or end with whitespace (the reference strips the ends, tokenizer.json does not)."""
    langs = sorted(SENTENCES)
    out = []
    while len(out) < count:
        kind = rng.randrange(6)
        lang = rng.choice(langs)
        s = rng.choice(SENTENCES[lang])
        if kind == 1:
            other = rng.choice(SENTENCES[rng.choice(langs)])
            s = s + " " + other
        elif kind == 2:
            words = s.split(" ")
            i = rng.randrange(len(words) + 1)
            words.insert(i, rng.choice(TRAIN_EMOJI + RARE_EMOJI))
            s = " ".join(words)
        elif kind == 3:
            words = s.split(" ")
            s = "".join(w + (rng.choice(ODD_SPACES) if rng.random() < 0.3 else " ") for w in words)
        elif kind == 4:
            s = rng.choice(COMPAT) + " " + s[: max(1, len(s) // 2)] + rng.choice(SYMBOLS) + rng.choice(COMPAT)
        elif kind == 5:
            mix = [rng.choice(SENTENCES[rng.choice(langs)]) for _ in range(3)]
            s = "".join(m[: rng.randrange(1, len(m) + 1)] for m in mix)
        s = s.strip()
        if s and not s[0].isspace() and not s[-1].isspace() and "\n" not in s and s not in ("\u200b",):
            out.append(s)
    return out
